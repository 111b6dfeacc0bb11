// The language the page speaks, and its texts: the tables of interface texts with the slide
// captions merged in, looked up through i18next.
import i18next from 'i18next';

// The engine's preferred language tag to a table code. Comparisons are case-sensitive on purpose:
// the tag comes from the shell in its BCP 47 form ("ja-JP").
export function chooseLanguage(tag) {
  if (!tag) return 'en';
  if (tag === 'zh-CN') return 'zh_CN';
  if (tag === 'zh-TW') return 'zh_TW';
  for (const prefix of ['en', 'fr', 'de', 'it', 'es', 'pt']) {
    if (tag.startsWith(prefix)) return prefix;
  }
  return tag;
}

// Interface tables and caption tables, language by language; a caption language without
// interface texts of its own gets a table of its captions alone.
export function mergeCaptions(tables, captions) {
  const merged = { ...tables };
  for (const [code, texts] of Object.entries(captions ?? {})) merged[code] = { ...merged[code], ...texts };
  return merged;
}

// A translator for `language`: the language's table, then the language shortened by its last
// hyphen part (ja-JP, then ja), then English; a key no table has is shown as it is. Arguments are
// written "%{name}". Only the page's own texts go through it: the back end's messages are shown as
// they came.
export function createTranslator(tables, language) {
  const resources = Object.fromEntries(Object.entries(tables).map(([code, table]) => [code, { translation: table }]));
  const i18n = i18next.createInstance();
  i18n.init({
    lng: language,
    fallbackLng: 'en',
    resources,
    initAsync: false,
    // Keys are English phrases with dots, colons and question marks in them.
    keySeparator: false,
    nsSeparator: false,
    // Table codes such as "zh_CN" are names, not tags to canonicalise.
    cleanCode: false,
    lowerCaseLng: false,
    interpolation: { prefix: '%{', suffix: '}', escapeValue: false },
    returnNull: false,
    returnEmptyString: false,
  });
  return (key, args) => i18n.t(key, args);
}
