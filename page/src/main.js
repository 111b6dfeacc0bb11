import { createApp } from 'vue';
import App from './App.vue';
import './style.css';
import { appInfo, appResource } from './lib/profile.js';
import { chooseLanguage, createTranslator, direction, languageTag, mergeCaptions, tableLanguage } from './lib/language.js';
// Every theme's colours travel in the page's one stylesheet (a few hundred bytes each), so the
// first view waits for no stylesheet of its own; blue's are the root's, the others apply under
// their data-theme.
import './themes/blue.css';
import './themes/green.css';
import './themes/orange.css';
import './themes/cyan.css';

const theme = appResource.theme || 'blue';
console.log('theme', theme);
// An unknown theme still looks for its pictures under its own name; its colours are blue's.
document.documentElement.dataset.theme = theme;

const tables = Object.fromEntries(
  Object.entries(import.meta.glob('./lang/*.json', { eager: true, import: 'default' })).map(([path, table]) => [
    path.slice('./lang/'.length, -'.json'.length),
    table,
  ]),
);
const language = chooseLanguage(navigator.language);
const t = createTranslator(mergeCaptions(tables, appResource.locale), language);
// The document speaks the language of the texts it shows, in that language's direction.
const shown = tableLanguage(tables, language);
document.documentElement.lang = languageTag(shown);
document.documentElement.dir = direction(shown);

createApp(App, { appInfo, appResource, theme, t }).mount('#app');
