// Export and import of the configuration file.
'use strict';

const { $, t, fill, plural } = require('./common.js');
const { collect, showActions } = require('./cards.js');
const { shownType, ACTION_FIELDS } = require('./types.js');

// The file form of the configuration, without the connector's own members (listen address, key,
// allowed origins): members in their order, empty ones left out, two-space indentation.
function exportText() {
  const out = {};
  const country = $('country').value.trim();
  if (country !== '') out.default_country = country;
  out.actions = collect().map((a) => {
    const o = { name: a.name, type: a.type };
    if (a.states.length) o.states = a.states;
    if (a.directions.length) o.directions = a.directions;
    for (const f of shownType(a.type).fields) {
      if (f.list ? a[f.name].length : a[f.name] !== '') o[f.name] = a[f.name];
    }
    return o;
  });
  return JSON.stringify(out, null, 2)
    .replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function exportFile() {
  const url = URL.createObjectURL(new Blob([exportText()], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = 'config.json';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Reads a configuration file as the connector does (member names exactly or else without regard
// to case, null as absent, other members ignored) and returns its actions and country code, or
// the reason why it is not one.
function readConfig(text) {
  let v;
  try { v = JSON.parse(text); } catch (e) { return { why: t('why_json') }; }
  const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
  if (!isObject(v)) return { why: t('why_object') };
  const member = (obj, name) => {
    if (Object.prototype.hasOwnProperty.call(obj, name)) return obj[name];
    const key = Object.keys(obj).find((k) => k.toLowerCase() === name);
    return key === undefined ? undefined : obj[key];
  };
  const country = member(v, 'default_country');
  if (country !== undefined && country !== null && typeof country !== 'string') return { why: t('why_country') };
  const list = member(v, 'actions');
  if (list === undefined) return { why: t('why_no_actions') };
  if (list !== null && (!Array.isArray(list) || !list.every(isObject))) return { why: t('why_actions') };
  const actions = [];
  for (const [i, raw] of (list || []).entries()) {
    const a = {};
    for (const { name: k, list: isList } of ACTION_FIELDS) {
      const value = member(raw, k);
      if (value === undefined || value === null) continue;
      const ok = isList ? Array.isArray(value) && value.every((s) => typeof s === 'string') : typeof value === 'string';
      if (!ok) return { why: fill(t(isList ? 'why_list' : 'why_text'), { i: String(i + 1), field: k }) };
      a[k] = value;
    }
    actions.push(a);
  }
  return { actions: actions, country: country || '' };
}

function ioMessage(text, error) {
  const el = $('io-msg');
  el.textContent = text;
  el.classList.toggle('error', !!error);
}

async function importFile(file) {
  // A byte-order mark is kept, so that a file the connector would refuse is refused here too.
  const got = file.size > 16 * 1024 * 1024 ? { why: t('why_size') }
    : readConfig(new TextDecoder('utf-8', { ignoreBOM: true }).decode(await file.arrayBuffer()));
  if (got.why) {
    ioMessage(fill(t('import_err'), { why: got.why }), true);
    return;
  }
  $('country').value = got.country;
  showActions(got.actions);
  ioMessage(plural('imported', got.actions.length), false);
}

module.exports = { exportFile, importFile, ioMessage };
