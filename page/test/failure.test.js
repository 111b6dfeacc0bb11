// What a failure means to the user: every text the back end can end an install with, to the
// sentence the page shows and reads out with it; the back end's words stay beneath, as they came.
import { readFileSync } from 'node:fs';
import { createSSRApp, h } from 'vue';
import { renderToString } from 'vue/server-renderer';
import { describe, expect, it } from 'vitest';
import Header from '../src/components/Header.vue';
import { createTranslator } from '../src/lib/language.js';
import {
  BAD_FEED,
  NEWER_INSTALLED,
  NO_SPACE,
  NOT_ALLOWED,
  NOT_DOWNLOADED,
  NOT_UNPACKED,
  NOT_WRITTEN,
  UNREACHABLE,
  failureSentence,
} from '../src/lib/failure.js';

describe('failure sentence', () => {
  it.each([
    ['get yml info failure', UNREACHABLE],
    ['Download failed', NOT_DOWNLOADED],
    ['download error', NOT_DOWNLOADED],
    ['Failed to run installer', NOT_DOWNLOADED],
    ['not found', BAD_FEED],
    ['the feed at https://dl.example/latest-mac.yml is not signed by the product\'s key', BAD_FEED],
    ['the feed is larger than 1048576 bytes', BAD_FEED],
    ["the feed's version 1.x is not a version the installer can order: refused", BAD_FEED],
    ['version 1.0.0 is older than the installed 2.0.0: refused as a downgrade', NEWER_INSTALLED],
    ['exec 7z error', NOT_UNPACKED],
    ['exec 7z error, error code 2', NOT_UNPACKED],
    ['Unknown file format.', NOT_UNPACKED],
    ['failed to fill whole buffer', NOT_UNPACKED],
    ['the application archive has no folder "Quillet.app"', NOT_UNPACKED],
    ['No space left on device (os error 28)', NO_SPACE],
    ['Disk quota exceeded (os error 122)', NO_SPACE],
    ['Error executing command as another user: Request dismissed', NOT_ALLOWED],
    ['Error executing command as another user: Not authorized', NOT_ALLOWED],
    ['0:60: execution error: User canceled. (-128)', NOT_ALLOWED],
    ['Failed to execute command: No such file or directory (os error 2)', NOT_ALLOWED],
    ['could not move "/Applications/Quillet.app" into place', NOT_ALLOWED],
    ['Permission denied (os error 13)', NOT_WRITTEN],
    ['Read-only file system (os error 30)', NOT_WRITTEN],
    ['Could not find app data directory', NOT_WRITTEN],
    ['Could not find the Applications folder', NOT_WRITTEN],
    // Words the page does not know: no sentence, the text alone.
    ['invalid type: sequence, expected a string at line 3 column 1', null],
    ['install failed: bad_alloc', null],
    ['get yml info failure!', null],
    ['', null],
    [null, null],
  ])('%j', (message, sentence) => {
    expect(failureSentence(message)).toBe(sentence);
  });
});

describe('error view', () => {
  const table = (code) => JSON.parse(readFileSync(new URL(`../src/lang/${code}.json`, import.meta.url), 'utf8'));

  it.each(['en', 'de', 'ar'])('%s: the sentence in the language, the back end\'s words beneath', async (code) => {
    const t = createTranslator({ [code]: table(code), en: table('en') }, code);
    const msg = 'get yml info failure';
    const html = await renderToString(
      createSSRApp({
        render: () => h(Header, { progressType: 'error', msg, reason: t(failureSentence(msg)), theme: 'blue', slides: [], t }),
      }),
    );
    const reason = html.indexOf(table(code)[UNREACHABLE]);
    const message = html.indexOf(`>${msg}<`);
    expect(reason).toBeGreaterThan(0);
    expect(message).toBeGreaterThan(reason);
  });
});
