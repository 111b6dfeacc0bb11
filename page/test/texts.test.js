// Interface texts (src/lang) and slide captions (profile/product.json).
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { createTranslator } from '../src/lib/language.js'
import {
  BAD_FEED,
  NEWER_INSTALLED,
  NO_SPACE,
  NOT_ALLOWED,
  NOT_DOWNLOADED,
  NOT_UNPACKED,
  NOT_WRITTEN,
  UNREACHABLE,
} from '../src/lib/failure.js'
import { describe, expect, it } from 'vitest'

const LANG_DIR = new URL('../src/lang/', import.meta.url)
const PROFILE = new URL('../../profile/product.json', import.meta.url)

const CODES = ['ar', 'az', 'bg', 'br', 'bs', 'ca', 'cs', 'da', 'de', 'el', 'en', 'es', 'eu', 'fa', 'fi', 'fil',
  'fr', 'gl', 'he', 'hi', 'hr', 'hu', 'hy', 'id', 'it', 'ja', 'jv', 'ka', 'ko', 'mk', 'ms', 'mt', 'nl', 'no',
  'pl', 'pt', 'ro', 'ru', 'sk', 'sv', 'ta', 'th', 'tr', 'ua', 'vi', 'zh_CN', 'zh_TW', 'zu']
const CAPTION_CODES = ['ca', 'da', 'de', 'en', 'es', 'fil', 'fr', 'hi', 'hy', 'it', 'ja', 'ka', 'ko', 'nl', 'pl',
  'pt', 'ro', 'ru', 'sb', 'ta', 'te', 'th', 'tr', 'uk', 'zh_CN', 'zh_TW']

const TITLE = '%{app} Installer'
const PLACEHOLDER = '%{app}'
// The source phrases are the keys; the English file says some of them differently.
const ENGLISH = {
  'Getting installation information': 'Retrieving installation info',
  'please be patient...': 'please be patient...',
  Downloading: 'Downloading',
  Installing: 'Installing',
  Retry: 'Retry',
  OK: 'OK',
  'Are you sure you want to exit the installation ?': 'Are you sure you want to exit the installation?',
  Quit: 'Exit',
  Continue: 'Continue',
  [TITLE]: TITLE,
  // For assistive technology: the close dialog's icon and the outcome the result views show as a
  // picture only.
  Close: 'Close',
  'Installation complete': 'Installation complete',
  'Installation failed': 'Installation failed',
  // The heading a screen reader user lands on, the outcome in words, and what a failure means.
  'Installing %{app}': 'Installing %{app}',
  'Installation failed again': 'Installation failed again',
  '%{app} is opening.': '%{app} is opening.',
  ...Object.fromEntries(
    [UNREACHABLE, NOT_DOWNLOADED, BAD_FEED, NOT_UNPACKED, NO_SPACE, NOT_WRITTEN, NOT_ALLOWED, NEWER_INSTALLED].map(
      (sentence) => [sentence, sentence],
    ),
  ),
  'The installation did not finish. Do you want to exit the installer?':
    'The installation did not finish. Do you want to exit the installer?',
}
const KEYS = Object.keys(ENGLISH)
// Keys whose translation may be the source word itself, because the language uses that word.
const MAY_EQUAL_SOURCE = new Set(['OK'])
// Characters a message format might read as markup; the one placeholder is "%{app}".
const SPECIAL = /[{}@$|]/

const readJson = (url) => JSON.parse(readFileSync(url, 'utf8'))
const langFile = (code) => new URL(`${code}.json`, LANG_DIR)
const expectedKeys = (code) => (code === 'ar' ? KEYS.filter((k) => k !== TITLE) : KEYS)
const count = (text, part) => text.split(part).length - 1

describe('interface texts', () => {
  it('has one file per language code and no other', () => {
    const files = readdirSync(LANG_DIR).filter((f) => f.endsWith('.json'))
    expect(files.map((f) => f.slice(0, -5)).sort()).toEqual([...CODES].sort())
  })

  it('holds the English texts', () => {
    expect(readJson(langFile('en'))).toEqual(ENGLISH)
  })

  it.each(CODES)('%s: exact keys, translated values, texts shown as written', (code) => {
    expect(existsSync(langFile(code))).toBe(true)
    const texts = readJson(langFile(code))
    expect(Object.keys(texts)).toEqual(expectedKeys(code))

    const app = 'Quillet Test App'
    const t = createTranslator({ [code]: texts }, code)
    for (const [key, value] of Object.entries(texts)) {
      expect(typeof value, key).toBe('string')
      expect(value.trim(), key).not.toBe('')
      if (code !== 'en' && !MAY_EQUAL_SOURCE.has(key)) expect(value, key).not.toBe(key)
      const placeholders = key.includes(PLACEHOLDER) ? 1 : 0
      expect(count(value, PLACEHOLDER), key).toBe(placeholders)
      expect(value.replace(PLACEHOLDER, ''), key).not.toMatch(SPECIAL)

      // The page looks the text up by its source phrase: it must come back as written.
      const shown = t(key, { app })
      if (placeholders === 0) {
        expect(shown, key).toBe(value)
      } else {
        expect(shown, key).toBe(value.replace(PLACEHOLDER, app))
      }
    }
    // A sentence that tells the user to choose Retry names the button as this table shows it.
    for (const key of KEYS.filter((k) => k !== 'Retry' && k.includes('Retry'))) {
      expect(texts[key], key).toContain(texts.Retry)
    }
    const patient = texts['please be patient...']
    expect(patient.endsWith('...')).toBe(true)
    expect(patient[0]).toBe(patient[0].toLocaleLowerCase(code.replace('_', '-')))
  })
})

describe('slide captions', () => {
  const resource = readJson(PROFILE).appResource
  const slideNames = resource.swiper.map((slide) => slide.name)

  it('has captions for exactly the caption languages', () => {
    expect(Object.keys(resource.locale).sort()).toEqual([...CAPTION_CODES].sort())
    expect(slideNames).toHaveLength(4)
  })

  it.each(CAPTION_CODES)('%s: one caption per slide, plain text', (code) => {
    const captions = resource.locale[code]
    expect(Object.keys(captions)).toEqual(slideNames)
    for (const [name, caption] of Object.entries(captions)) {
      expect(typeof caption, name).toBe('string')
      expect(caption.trim(), name).not.toBe('')
      expect(caption, name).not.toMatch(SPECIAL)
      if (code !== 'en') expect(caption, name).not.toBe(resource.locale.en[name])
    }
  })
})
