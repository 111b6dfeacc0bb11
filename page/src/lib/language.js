// The language the page speaks, and its texts: the tables of interface texts with the slide
// captions merged in.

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

// The tables to try for `language`, in order: the language itself, then shortened by its last
// hyphen part again and again (ja-JP, then ja), then English. Codes are table names taken as they
// are: no deprecated subtag is replaced by its successor ("iw" is not "he") and case is kept.
export function lookupChain(language) {
  const chain = [];
  for (let code = language; code; code = code.includes('-') ? code.slice(0, code.lastIndexOf('-')) : '') {
    chain.push(code);
  }
  if (!chain.includes('en')) chain.push('en');
  return chain;
}

// A translator for `language`: the first table of its lookup chain that has the key gives the text;
// a key no table has is shown as it is. Arguments are written "%{name}"; one the caller does not
// give stays as written. Only the page's own texts go through it: the back end's messages are
// shown as they came.
export function createTranslator(tables, language) {
  const chain = lookupChain(language)
    .filter((code) => Object.hasOwn(tables, code))
    .map((code) => tables[code]);
  return (key, args) => {
    const table = chain.find((candidate) => Object.hasOwn(candidate, key) && typeof candidate[key] === 'string');
    const text = table ? table[key] : key;
    if (!args) return text;
    return text.replace(/%\{([^}]*)\}/g, (whole, name) => (Object.hasOwn(args, name) ? String(args[name]) : whole));
  };
}

// The table whose interface texts the page shows for `language`: the first of its lookup chain that
// is an interface table (caption-only languages such as "uk" do not count), else English.
export function tableLanguage(tables, language) {
  return lookupChain(language).find((code) => Object.hasOwn(tables, code)) ?? 'en';
}

// Table codes that are not the language's tag: "ua" holds Ukrainian, and region parts are written
// with an underscore.
const TAGS = { ua: 'uk' };

// The document's language tag for a table code, in the form assistive technology and the engine's
// hyphenation and font choice read.
export function languageTag(code) {
  return TAGS[code] ?? code.replaceAll('_', '-');
}

// Languages written from right to left, by their primary subtag.
const RIGHT_TO_LEFT = new Set(['ar', 'dv', 'fa', 'he', 'ps', 'sd', 'ug', 'ur', 'yi']);

export function direction(code) {
  return RIGHT_TO_LEFT.has(languageTag(code).split('-')[0]) ? 'rtl' : 'ltr';
}
