// The page's logic without a window: language choice and lookup, the speed text, the throttle of
// progress events, the tracker and the profile values.
import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import {
  chooseLanguage,
  createTranslator,
  direction,
  languageTag,
  lookupChain,
  mergeCaptions,
  tableLanguage,
} from '../src/lib/language.js';
import { INTERVAL, carouselOptions, startAdvancing } from '../src/lib/carousel.js';
import { speedText } from '../src/lib/speed.js';
import { throttle } from '../src/lib/throttle.js';
import { createTracker } from '../src/lib/tracker.js';
import { installArgs, profileValue, withSite } from '../src/lib/profile.js';

const LANG_DIR = new URL('../src/lang/', import.meta.url);
const tables = Object.fromEntries(
  readdirSync(LANG_DIR).map((file) => [file.slice(0, -5), JSON.parse(readFileSync(new URL(file, LANG_DIR), 'utf8'))]),
);
const product = JSON.parse(readFileSync(new URL('../../profile/product.json', import.meta.url), 'utf8'));
const merged = mergeCaptions(tables, product.appResource.locale);
const caption = (code) => product.appResource.locale[code].slideItem00;

describe('language', () => {
  // tag → [chosen code, "Downloading" text's table, caption table]
  it.each([
    ['ja-JP', 'ja-JP', 'ja', 'ja'],
    ['uk-UA', 'uk-UA', 'en', 'uk'],
    ['ar', 'ar', 'ar', 'en'],
    ['zh-HK', 'zh-HK', 'en', 'en'],
    ['nb-NO', 'nb-NO', 'en', 'en'],
    ['en-GB', 'en', 'en', 'en'],
    ['es-419', 'es', 'es', 'es'],
    ['pt-PT', 'pt', 'pt', 'pt'],
    ['pt-BR', 'pt', 'pt', 'pt'],
    ['de-CH', 'de', 'de', 'de'],
    ['zh-CN', 'zh_CN', 'zh_CN', 'zh_CN'],
    ['zh-TW', 'zh_TW', 'zh_TW', 'zh_TW'],
    ['zh-cn', 'zh-cn', 'en', 'en'],
    ['zh', 'zh', 'en', 'en'],
    ['zh-Hans-CN', 'zh-Hans-CN', 'en', 'en'],
    ['zh-Hant-TW', 'zh-Hant-TW', 'en', 'en'],
    ['', 'en', 'en', 'en'],
    // Deprecated codes are table names like any other: none is read as its successor.
    ['iw-IL', 'iw-IL', 'en', 'en'],
    ['in-ID', 'in-ID', 'en', 'en'],
    ['he-IL', 'he-IL', 'he', 'en'],
    ['id-ID', 'id-ID', 'id', 'en'],
    // Shortened part by part down to the table.
    ['ja-Latn-JP', 'ja-Latn-JP', 'ja', 'ja'],
    ['fil-PH', 'fil-PH', 'fil', 'fil'],
  ])('%s speaks %s', (tag, code, textsFrom, captionsFrom) => {
    expect(chooseLanguage(tag)).toBe(code);
    const t = createTranslator(merged, code);
    expect(t('Downloading')).toBe(tables[textsFrom].Downloading);
    expect(t('slideItem00')).toBe(caption(captionsFrom));
  });

  // tag → the document's lang and dir: those of the table the interface texts come from, whatever
  // language the captions are in.
  it.each([
    ['ar', 'ar', 'rtl'],
    ['ar-EG', 'ar', 'rtl'],
    ['fa-IR', 'fa', 'rtl'],
    ['he-IL', 'he', 'rtl'],
    // No table of its own: the English texts are shown, left to right.
    ['iw-IL', 'en', 'ltr'],
    ['ur-PK', 'en', 'ltr'],
    ['de-CH', 'de', 'ltr'],
    ['ja-JP', 'ja', 'ltr'],
    ['zh-CN', 'zh-CN', 'ltr'],
    ['zh-TW', 'zh-TW', 'ltr'],
    ['uk-UA', 'en', 'ltr'],
    ['ua', 'uk', 'ltr'],
    ['fil-PH', 'fil', 'ltr'],
    ['', 'en', 'ltr'],
  ])('%s: <html lang="%s" dir="%s">', (tag, lang, dir) => {
    const code = tableLanguage(tables, chooseLanguage(tag));
    expect([languageTag(code), direction(code)]).toEqual([lang, dir]);
  });

  it('writes Arabic, Persian and Hebrew right to left and every other table left to right', () => {
    const rtl = Object.keys(tables).filter((code) => direction(code) === 'rtl');
    expect(rtl.sort()).toEqual(['ar', 'fa', 'he']);
    for (const code of Object.keys(tables)) expect(languageTag(code)).toMatch(/^[a-z]{2,3}(-[A-Z]{2})?$/);
  });

  it('tries the code, then each shorter code, then English', () => {
    expect(lookupChain('ja-Latn-JP')).toEqual(['ja-Latn-JP', 'ja-Latn', 'ja', 'en']);
    expect(lookupChain('en')).toEqual(['en']);
    // A table name that happens to be an object property is no table.
    expect(createTranslator(merged, 'constructor')('Retry')).toBe('Retry');
  });

  it('shows texts that are not keys as they are and fills in arguments', () => {
    const t = createTranslator(merged, 'de');
    expect(t('Download failed')).toBe('Download failed');
    expect(t('%{app} Installer', { app: 'Quillet' })).toBe(tables.de['%{app} Installer'].replace('%{app}', 'Quillet'));
    // Arabic has no title text of its own: English stands in.
    expect(createTranslator(merged, 'ar')('%{app} Installer', { app: 'Q' })).toBe('Q Installer');
    // An argument the caller does not give stays as written; nothing but %{name} is an argument.
    const en = createTranslator({ en: { k: '%{a} {{b}} $t(Retry) %{c}' } }, 'en');
    expect(en('k', { a: 1, b: 2 })).toBe('1 {{b}} $t(Retry) %{c}');
  });
});

describe('speed text', () => {
  it.each([
    [1000 * 1024, 1000, '1000.00 KB/s'],
    [1010 * 1024, 1000, '0.99 MB/s'],
    [0, 3000, '0.00 KB/s'],
    [512, 0, '0.00 KB/s'],
    [10 * 1024 * 1024, 2000, '5.00 MB/s'],
  ])('%d bytes in %d ms is %s', (bytes, ms, text) => {
    expect(speedText(bytes, ms)).toBe(text);
  });
});

describe('throttle', () => {
  it('applies the first at once, then only the newest held back, and nothing after stop', () => {
    vi.useFakeTimers();
    const seen = [];
    const throttled = throttle((value) => seen.push(value), 150);
    throttled(1);
    expect(seen).toEqual([1]);
    throttled(2);
    throttled(3);
    vi.advanceTimersByTime(149);
    expect(seen).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([1, 3]);
    throttled(4);
    vi.advanceTimersByTime(150);
    expect(seen).toEqual([1, 3, 4]);
    vi.advanceTimersByTime(1000);
    throttled(5);
    expect(seen).toEqual([1, 3, 4, 5]);
    throttled(6);
    throttled.stop();
    vi.advanceTimersByTime(1000);
    throttled(7);
    expect(seen).toEqual([1, 3, 4, 5]);
    vi.useRealTimers();
  });
});

describe('carousel', () => {
  it('advances every 3000 ms from the start, fade included; never under reduced motion', () => {
    vi.useFakeTimers();
    for (const [reduced, steps] of [[false, [1, 2, 3]], [true, [0, 0, 0]]]) {
      let advanced = 0;
      const stop = startAdvancing(() => advanced++, reduced);
      const seen = [];
      for (let i = 0; i < 3; i++) {
        vi.advanceTimersByTime(INTERVAL - 1);
        expect(advanced).toBe(steps[i] - (steps[i] > 0 ? 1 : 0));
        vi.advanceTimersByTime(1);
        seen.push(advanced);
      }
      expect(seen).toEqual(steps);
      stop();
      vi.advanceTimersByTime(10 * INTERVAL);
      expect(advanced).toBe(steps[2]);
      // No autoplay of the library's own, and no fade under reduced motion.
      expect(carouselOptions(reduced)).not.toHaveProperty('autoplay');
      expect(carouselOptions(reduced).speed).toBe(reduced ? 0 : 1500);
    }
    vi.useRealTimers();
  });
});

describe('tracker', () => {
  const trace = { download: 'https://s/d.html', install: 'https://s/i.html', success: 'https://s/s.html', error: 'https://s/e.html' };
  const run = (states, override) => {
    const calls = [];
    const tracker = createTracker({ trace, invoke: (command, args) => calls.push([command, args.url]), now: () => 42 });
    if (override !== undefined) tracker.setOverride(override);
    for (const state of states) tracker.post(state);
    return calls.map(([, url]) => url);
  };

  it('sends each state once in a row, to the profile page of the state; Parsing has none', () => {
    expect(run(['Parsing', 'Downloading', 'Downloading', 'Installing', 'success'])).toEqual([
      'https://s/d.html?state=Downloading&nocache=42',
      'https://s/i.html?state=Installing&nocache=42',
      'https://s/s.html?state=success&nocache=42',
    ]);
  });

  it('sends everything, Parsing too, to the override, appended as it stands', () => {
    expect(run(['Parsing', 'Parsing', 'error', 'Downloading'], 'http://t/x?a=1')).toEqual([
      'http://t/x?a=1?state=Parsing&nocache=42',
      'http://t/x?a=1?state=error&nocache=42',
      'http://t/x?a=1?state=Downloading&nocache=42',
    ]);
  });

  it('reports a failing call on the console and goes on', () => {
    const error = vi.fn();
    const tracker = createTracker({
      trace,
      invoke: () => {
        throw new Error('gone');
      },
      console: { error },
    });
    tracker.post('error');
    expect(error).toHaveBeenCalledWith('can not postStateToTracker', expect.any(Error));
  });
});

describe('profile', () => {
  it('takes identity from the top level and locations from the mac section, with the site of the build', () => {
    const info = withSite(product.appInfo, 'http://127.0.0.1:9');
    expect(installArgs(info)).toEqual({
      name: 'Quillet Harborline Video Downloader',
      appId: 'com.quillet.harbor',
      feedUrl: 'http://127.0.0.1:9/harborline-video-downloader-mac/latest-mac.yml',
      business: 'video',
      product: 'harbor',
      brand: 'quillet',
    });
    expect(profileValue(info, 'trace').success).toBe('http://127.0.0.1:9/install-tracking/mac-kmrt-success.html');
    expect(profileValue({ name: '', mac: { name: 'from mac' } }, 'name')).toBe('from mac');
  });
});

describe('themes', () => {
  const THEMES = {
    blue: ['#052D62', '#f5faff', '#0781FC', '#309FFF', '#0064D6', '#82CDFF', '#0781FC', '#E1F1FF'],
    green: ['#1F382B', '#E6FEF2', '#0BC86C', '#2CD47D', '#00A158', '#7EEDAC', '#0BC86C', '#CFE7DB'],
    orange: ['#3D3024', '#FFF6F2', '#FD8200', '#FF9F29', '#D66800', '#FFCC7A', '#FD8200', '#FFEFDE'],
    cyan: ['#1F382B', '#f5feff', '#20CDB9', '#28D1BE', '#18AB9F', '#ECFEFB', '#20CDB9', '#B8F9F1'],
  };
  const NAMES = ['--primary-color', '--header-bg-color', '--primary-btn-default', '--primary-btn-hover',
    '--primary-btn-active', '--primary-btn-disabled', '--progress-bar-color', '--progress-bg-color'];
  it.each(Object.keys(THEMES))('%s defines the eleven properties', (theme) => {
    // The default look: what the theme says before any media query.
    const css = readFileSync(new URL(`../src/themes/${theme}.css`, import.meta.url), 'utf8').split('@media')[0];
    const properties = Object.fromEntries([...css.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
    const expected = Object.fromEntries(NAMES.map((name, i) => [name, THEMES[theme][i]]));
    Object.assign(expected, { '--win-title': 'rgba(0, 0, 0, .9)', '--win-close-hover': '#D9D9D9', '--win-close-active': '#BFBFBF' });
    expect(properties).toEqual(expected);
  });

  // WCAG relative luminance and contrast ratio of #RRGGBB colours, or of black at an alpha over one.
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const luminance = (colour) => {
    const [r, g, b] = colour.map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const blackOver = (alpha, background) => background.map((c) => Math.round(c * (1 - alpha)));
  const WHITE = [255, 255, 255];
  const highContrast = (css) => {
    const block = css.slice(css.indexOf('@media (prefers-contrast: more)'));
    return Object.fromEntries([...block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  };

  it.each(Object.keys(THEMES))('%s meets 4.5:1 for text and 3:1 for the bar when more contrast is asked for', (theme) => {
    const css = readFileSync(new URL(`../src/themes/${theme}.css`, import.meta.url), 'utf8');
    const more = highContrast(css);
    const [, headerBg, , , , , , track] = THEMES[theme];
    // White on the primary button in each state; the plain button's hover and pressed text on white.
    for (const name of ['--primary-btn-default', '--primary-btn-hover', '--primary-btn-active']) {
      expect(contrast(rgb(more[name]), WHITE), name).toBeGreaterThanOrEqual(4.5);
    }
    expect(contrast(rgb(more['--progress-bar-color']), rgb(track))).toBeGreaterThanOrEqual(3);
    // The default colours do not: that is what the request changes.
    expect(contrast(rgb(THEMES[theme][2]), WHITE)).toBeLessThan(4.5);

    const header = readFileSync(new URL('../src/components/Header.vue', import.meta.url), 'utf8');
    const alpha = Number(header.match(/prefers-contrast: more\)\s*\{\s*\.message\.error\s*\{\s*color: rgba\(0, 0, 0, ([\d.]+)\)/)[1]);
    expect(contrast(blackOver(alpha, rgb(headerBg)), rgb(headerBg))).toBeGreaterThanOrEqual(4.5);
    expect(contrast(blackOver(0.4, rgb(headerBg)), rgb(headerBg))).toBeLessThan(4.5);
  });

  it("gives the plain button an edge of 3:1 or better on white when more contrast is asked for", () => {
    const css = readFileSync(new URL('../src/style.css', import.meta.url), 'utf8');
    const border = css.match(/prefers-contrast: more\)\s*\{\s*\.button\.plain\s*\{\s*border-color: (#[0-9a-fA-F]{6});/)[1];
    expect(contrast(rgb(border), WHITE)).toBeGreaterThanOrEqual(3);
    expect(contrast(rgb('#d9d9d9'), WHITE)).toBeLessThan(3);
  });
});
