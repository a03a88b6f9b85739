// What every part of the page uses: the chosen language and its texts, the configuration shown,
// texts of a call written so that they show instead of acting, and the passing message (toast).

const LANG_KEY = 'rgwd.lang';
// Longer lists open with their cards folded, so that the page stays a list one can scan.
const FOLD_OVER = 4;
const FOLDED = Symbol('folded');
// The line of arguments as typed, kept through a rebuild of the cards (a language switch, an added
// card) so that what it shows, an unclosed quote included, is what was typed.
const ARGS_LINE = Symbol('args line');

// Browser storage can be refused (blocked cookies, an opaque origin): reading then counts as
// nothing stored and writing is dropped, so the language only lasts for this visit.
const store = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* this visit only */ }
  }
};

let lang = store.get(LANG_KEY) || 'fr';
let cfg = { actions: [] };
// What the connector holds: the number of saved actions and the form of the page as it stood
// right after the last load or save, against which unsaved edits are told apart.
let savedCount = null;
let baseline = null;
// The last deleted action and where it stood, until it is restored or the list is replaced.
let removed = null;
// The tag of the configuration that the cards were loaded from, sent back with a save so that
// the connector refuses it when the configuration changed elsewhere meanwhile.
let etag = null;
// Without a key that the connector takes, nothing can be changed: the controls are disabled and
// what they hold stays as it is.
let readOnly = false;

const $ = (id) => document.getElementById(id);

function t(key) {
  const own = I18N[lang] && I18N[lang][key];
  if (own) return own;
  return I18N.fr[key] || key;
}

function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(values, k) ? values[k] : m));
}

// French puts no plural mark on 0 or 1, English only on 1.
function plural(key, n) {
  const many = shownLang() === 'en' ? n !== 1 : n > 1;
  return fill(t(key), { n: String(n), s: many ? 's' : '' });
}

// A code the table lacks shows the French texts, so it is also French that the document and the
// selector announce.
function shownLang() {
  return Object.prototype.hasOwnProperty.call(I18N, lang) ? lang : 'fr';
}

function applyI18n() {
  document.documentElement.lang = shownLang();
  // The whole page now speaks one language: blocks that spoke it on their own (speak) follow it.
  document.querySelectorAll('body [lang]').forEach((el) => el.removeAttribute('lang'));
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    el.textContent = t(el.getAttribute('data-i18n'));
  });
}

// A block shown before the configuration has arrived, while the rest of the page still shows its
// French markup, speaks the chosen language on its own.
function speak(el) {
  if (loaded) return;
  el.lang = shownLang();
  [el, ...el.querySelectorAll('[data-i18n]')].forEach((part) => {
    if (part.hasAttribute('data-i18n')) part.textContent = t(part.getAttribute('data-i18n'));
  });
}

// Only what breaks out of a double-quoted attribute or starts markup is replaced.
function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// A text as it is written: letters, marks, numbers, punctuation, symbols and the ASCII space
// unchanged, every other character escaped as the connector's log writes it, so that a direction
// override, a zero-width space or a line break in a caller's name shows instead of acting.
const PRINTABLE = /^[\p{L}\p{M}\p{N}\p{P}\p{S} ]$/u;
const CONTROL_ESCAPES = { 7: 'a', 8: 'b', 9: 't', 10: 'n', 11: 'v', 12: 'f', 13: 'r' };
function shown(text) {
  let out = '';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    const hex = (digits) => code.toString(16).padStart(digits, '0');
    if (PRINTABLE.test(ch)) out += ch;
    else if (CONTROL_ESCAPES[code]) out += '\\' + CONTROL_ESCAPES[code];
    else if (code < 0x80) out += '\\x' + hex(2);
    else if (code < 0x10000) out += '\\u' + hex(4);
    else out += '\\U' + hex(8);
  }
  return out;
}

// A text that came with a call, as written and kept apart from the direction of what surrounds it.
function isolated(text) {
  const el = document.createElement('bdi');
  el.textContent = shown(text === undefined || text === null ? '' : text);
  return el;
}

// fill() giving nodes: each value (text, a node or a list of them) takes the place of its
// placeholder, so that texts of a call keep elements of their own.
function fillNodes(text, values) {
  const out = [];
  let from = 0;
  for (const m of text.matchAll(/\{(\w+)\}/g)) {
    if (!Object.prototype.hasOwnProperty.call(values, m[1])) continue;
    out.push(text.slice(from, m.index), ...[].concat(values[m[1]]));
    from = m.index + m[0].length;
  }
  out.push(text.slice(from));
  return out.filter((n) => n !== '');
}

function has(list, value) {
  return Array.isArray(list) && list.indexOf(value) >= 0;
}

function actionsOf(config) {
  return config && Array.isArray(config.actions) ? config.actions : [];
}

// The connector's own text of a translated error, when there is one, is the message's title.
function originalTitle(el, original) {
  if (original && knownError(original)) el.title = fill(t('e_original'), { text: shown(original) });
  else el.removeAttribute('title');
}

let toastTimer = null;
function toast(text, ms, original) {
  const el = $('toast');
  el.textContent = text;
  originalTitle(el, original);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms || 1800);
}
// A message with a reason stays long enough to be read.
const LONG_TOAST = 8000;

// The text of an error reply (the connector's message), or its status when it has none.
async function reason(r) {
  let text = '';
  try { text = (await r.text()).trim(); } catch (e) { /* the status says it */ }
  return text.slice(0, 300) || String(r.status);
}

function withReason(what, why) {
  return fill(t('with_reason'), { what: what, why: why });
}

// --- The connector's errors in the page's language ---------------------------------------------
// The connector writes its errors in English, in forms of its own (an action's, a program's
// start, the API's refusals). Those known here are shown in the page's language, with what they
// name (a program, a folder) put in; the connector's text stays on hand as the element's title.
// Any other text shows as it came.
const START_NOT_FOUND = '(?:no such file or directory|executable file not found in PATH|the system cannot find the (?:file|path) specified)';
const CONNECTOR_ERRORS = [
  [/^exec action ".*": empty path$/s, 'e_empty_path', []],
  [/^url action ".*": empty url$/s, 'e_empty_url', []],
  [new RegExp('^start "(.*)": working folder "(.*)": (?:' + START_NOT_FOUND + '|not a directory)$', 's'), 'e_dir_not_found', ['program', 'dir']],
  [new RegExp('^start "(.*)": ' + START_NOT_FOUND + '$', 's'), 'e_not_found', ['program']],
  [/^start "(.*)": (?:permission denied|access is denied)$/s, 'e_denied', ['program']],
  [/^start "(.*)": (?:exec format error|%1 is not a valid Win32 application)$/s, 'e_not_program', ['program']],
  [/^(.*): (?:permission denied|access is denied)$/s, 'e_file_denied', ['what']],
  [/^unauthorized$/, 'e_unauthorized', []],
  [/^forbidden$/, 'e_forbidden', []],
  [/^(?:invalid character |unexpected end of JSON input$|unexpected EOF$|EOF$|wrong type for |reading JSON)/, 'e_json', []],
];

// The key and the named values of a known error text, each value passed through wrap (shown for
// a line of text, isolated for an element), or null.
function knownError(text, wrap = (v) => v) {
  for (const [pattern, key, names] of CONNECTOR_ERRORS) {
    const m = pattern.exec(text);
    if (!m) continue;
    const values = {};
    names.forEach((name, i) => { values[name] = wrap(m[i + 1]); });
    return { key, values };
  }
  return null;
}

// The error as a line of text: translated when known, its values written as shown().
function errorText(text) {
  const original = String(text);
  const known = knownError(original, shown);
  return known ? fill(t(known.key), known.values) : original;
}

// The error as an element: translated when known, its values kept apart as a call's texts are,
// the connector's own text in the title.
function errorNode(text) {
  const original = String(text);
  const known = knownError(original, isolated);
  if (!known) return isolated(original);
  const el = document.createElement('span');
  el.className = 'translated';
  el.title = fill(t('e_original'), { text: shown(original) });
  el.append(...fillNodes(t(known.key), known.values));
  return el;
}
