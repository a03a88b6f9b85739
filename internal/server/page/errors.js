// The connector's errors in the page's language. The connector names each error by a code: a failed
// action of the record of calls by its members "code" and "values" (the texts that the error
// names, such as a program or a folder), an error reply of the API by its header X-Error-Code.
// A code known here is shown in the page's language, with its values put in, and the connector's
// own text on hand as the title; an unknown code, or none, shows the connector's text as it came.
'use strict';

const { t, fill, shown, isolated, fillNodes, el } = require('./common.js');

// The code of a failed action: the text that tells it and the values that text names.
const ACTION_ERRORS = {
  empty_path: { key: 'e_empty_path', values: [] },
  empty_url: { key: 'e_empty_url', values: [] },
  option_from_caller: { key: 'e_option_from_caller', values: ['element', 'text'] },
  not_found: { key: 'e_not_found', values: ['program'] },
  denied: { key: 'e_denied', values: ['program'] },
  not_program: { key: 'e_not_program', values: ['program'] },
  dir_not_found: { key: 'e_dir_not_found', values: ['dir'] },
  start_failed: { key: 'e_start_failed', values: ['program'] },
  open_failed: { key: 'e_open_failed', values: [] },
};

// The code of an error reply of the API: the text that tells it.
const REPLY_ERRORS = {
  unauthorized: 'e_unauthorized',
  forbidden: 'e_forbidden',
  login_refused: 'e_login_refused',
  bad_json: 'e_json',
  too_large: 'e_too_large',
  bad_challenge: 'e_bad_challenge',
  method_not_allowed: 'e_method_not_allowed',
  changed: 'e_changed',
  config_denied: 'e_config_denied',
  save_failed: 'e_save_failed',
  internal: 'e_internal',
  not_found: 'e_api_not_found',
};

const own = (table, code) => (typeof code === 'string' && Object.prototype.hasOwnProperty.call(table, code) ? table[code] : null);

function originalTitle(text) {
  return fill(t('e_original'), { text: shown(text) });
}

// The element that an option refused as coming from the call would have begun: the program, the
// URL, or an argument by its number; any other word is a text of the call like the others.
function elementWords(value, asText) {
  if (value === 'program') return t('e_element_program');
  if (value === 'url') return t('e_element_url');
  if (/^[0-9]+$/.test(value)) return fill(t('e_element_arg'), { n: value });
  return asText(value);
}

// The text key and the values of a failed action whose code is known, each value passed through
// asText (shown for a line of text, isolated for an element), or null. A code that comes without
// a value that its text names counts as unknown.
function knownActionError(a, asText) {
  const known = own(ACTION_ERRORS, a.code);
  if (!known) return null;
  const given = a.values !== null && typeof a.values === 'object' ? a.values : {};
  const values = {};
  for (const name of known.values) {
    if (!Object.prototype.hasOwnProperty.call(given, name) || typeof given[name] !== 'string') return null;
    values[name] = name === 'element' ? elementWords(given[name], asText) : asText(given[name]);
  }
  return { key: known.key, values };
}

// Whether a record of a failed action says why: by a code or by the connector's text.
function hasError(a) {
  return (typeof a.err === 'string' && a.err !== '') || knownActionError(a, shown) !== null;
}

// Why an action failed, as a line of text: translated when its code is known, its values written
// as shown(); else the connector's text.
function actionErrorText(a) {
  const known = knownActionError(a, shown);
  return known ? fill(t(known.key), known.values) : String(a.err || '');
}

// Why an action failed, as an element: translated when its code is known, its values kept apart
// as a call's texts are and the connector's own text in the title; else the connector's text.
function actionErrorNode(a) {
  const known = knownActionError(a, isolated);
  if (!known) return isolated(a.err);
  const node = el('span', { class: 'translated' }, ...fillNodes(t(known.key), known.values));
  if (typeof a.err === 'string' && a.err !== '') node.title = originalTitle(a.err);
  return node;
}

// An error reply of the API: { text, title }, its text translated when its code is known (the
// connector's own text, or else its status, then the title), or else that text.
async function replyError(r) {
  let body = '';
  try { body = (await r.text()).trim(); } catch (e) { /* the status says it */ }
  const original = body.slice(0, 300) || String(r.status);
  const key = own(REPLY_ERRORS, r.headers.get('X-Error-Code'));
  return key ? { text: t(key), title: originalTitle(original) } : { text: original, title: '' };
}

module.exports = { hasError, actionErrorText, actionErrorNode, replyError };
