import { createApp } from 'vue';
import App from './App.vue';
import './style.css';
import { appInfo, appResource } from './lib/profile.js';
import { chooseLanguage, createTranslator, direction, languageTag, mergeCaptions, tableLanguage } from './lib/language.js';
import blue from './themes/blue.css?url';
import green from './themes/green.css?url';
import orange from './themes/orange.css?url';
import cyan from './themes/cyan.css?url';

const THEMES = { blue, green, orange, cyan };

const theme = appResource.theme || 'blue';
console.log('theme', theme);
// An unknown theme still looks for its pictures under its own name; its colours are blue's.
const link = document.createElement('link');
link.rel = 'stylesheet';
link.href = THEMES[theme] ?? THEMES.blue;
document.head.appendChild(link);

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
