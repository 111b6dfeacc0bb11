// The result views rendered as the page renders them: the back end's error message is shown as it
// came, while the page's own texts around it are still translated.
import { readFileSync } from 'node:fs';
import { createSSRApp, h } from 'vue';
import { renderToString } from 'vue/server-renderer';
import { describe, expect, it } from 'vitest';
import Header from '../src/components/Header.vue';
import Content from '../src/components/Content.vue';
import { createTranslator } from '../src/lib/language.js';

const de = JSON.parse(readFileSync(new URL('../src/lang/de.json', import.meta.url), 'utf8'));
const en = JSON.parse(readFileSync(new URL('../src/lang/en.json', import.meta.url), 'utf8'));
const tables = { de, en };

const unescape = (html) =>
  html
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replaceAll('&quot;', '"')
    .replaceAll('&#39;', "'")
    .replaceAll('&amp;', '&');

async function errorView(msg, language) {
  const t = createTranslator(tables, language);
  const html = await renderToString(
    createSSRApp({
      render: () => [
        h(Header, { progressType: 'error', msg, theme: 'blue', slides: [], t }),
        h(Content, { progressType: 'error', installInfo: '', progress: 100, downloadSpeed: '', t }),
      ],
    }),
  );
  return {
    message: unescape(html.match(/class="message error"[^>]*>([\s\S]*?)<\/div>/)[1]),
    button: unescape(html.match(/class="button primary retry"[^>]*>([\s\S]*?)<\/button>/)[1]).trim(),
  };
}

describe('error view', () => {
  it.each([
    // Nesting, the library's own interpolation and the page's argument form.
    ['$t(Retry) {{x}} %{name}', 'de'],
    ['$t(Quit, {"lng": "en"}) $t(OK)', 'en'],
    // Texts that are keys of the page's tables stay in the back end's words too.
    ['Retry', 'de'],
    ['Are you sure you want to exit the installation ?', 'de'],
    // Separators, markup and context or plural suffixes that a lookup could read.
    ['feed: latest-mac.yml. Download_failed_other', 'de'],
    ['<b>broken</b> & "quoted" \'text\'', 'en'],
    ['', 'de'],
  ])('shows %j exactly (%s)', async (msg, language) => {
    const view = await errorView(msg, language);
    expect(view.message).toBe(msg);
    expect(view.button).toBe(tables[language].Retry);
  });
});
