// The progress bar as rendered: its fill and what assistive technology reads from it, for event
// values a back end sends, a missing one included.
import { createSSRApp, h } from 'vue';
import { renderToString } from 'vue/server-renderer';
import { describe, expect, it } from 'vitest';
import Content from '../src/components/Content.vue';
import { createTranslator } from '../src/lib/language.js';

const t = createTranslator({ en: { Downloading: 'Downloading', Installing: 'Installing' } }, 'en');

async function bar(progressType, progress) {
  const html = await renderToString(
    createSSRApp({
      render: () => h(Content, { progressType, installInfo: 'Downloading...', progress, downloadSpeed: '1.00 KB/s', t }),
    }),
  );
  const track = html.match(/<div class="track"[^>]*>/)[0];
  const attribute = (name) => track.match(new RegExp(`${name}="([^"]*)"`))?.[1];
  return {
    width: html.match(/class="fill" style="width:([^;"]*)/)[1],
    label: attribute('aria-label'),
    now: attribute('aria-valuenow'),
    text: attribute('aria-valuetext'),
  };
}

describe('progress bar', () => {
  it.each([
    ['download', 33.6, '33.6%', 'Downloading', '34', '34 %'],
    ['install', 100, '100%', 'Installing', '100', '100 %'],
    // An event without a progress empties the bar rather than keeping the last value.
    ['download', null, '0%', 'Downloading', '0', '0 %'],
    ['install', undefined, '0%', 'Installing', '0', '0 %'],
    ['download', 140, '100%', 'Downloading', '100', '100 %'],
    ['download', -3, '0%', 'Downloading', '0', '0 %'],
  ])('%s at %s', async (view, progress, width, label, now, text) => {
    expect(await bar(view, progress)).toEqual({ width, label, now, text });
  });
});
