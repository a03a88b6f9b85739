// What every part of the page uses: the chosen language and its texts, elements built from parts,
// texts of a call written so that they show instead of acting, and the passing message (toast).
'use strict';

const { I18N } = require('./texts.js');
const { state } = require('./state.js');

const $ = (id) => document.getElementById(id);

function t(key) {
  const own = I18N[state.lang] && I18N[state.lang][key];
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
  return Object.prototype.hasOwnProperty.call(I18N, state.lang) ? state.lang : 'fr';
}

function applyI18n() {
  document.documentElement.lang = shownLang();
  // The whole page now speaks one language: blocks that spoke it on their own (speak) follow it.
  document.querySelectorAll('body [lang]').forEach((node) => node.removeAttribute('lang'));
  document.querySelectorAll('[data-i18n]').forEach((node) => {
    node.textContent = t(node.getAttribute('data-i18n'));
  });
}

// A block shown before the configuration has arrived, while the rest of the page still shows its
// French markup, speaks the chosen language on its own.
function speak(block) {
  if (state.loaded) return;
  block.lang = shownLang();
  [block, ...block.querySelectorAll('[data-i18n]')].forEach((part) => {
    if (part.hasAttribute('data-i18n')) part.textContent = t(part.getAttribute('data-i18n'));
  });
}

// The test form's sample name follows the language until the user types another one.
function sampleName() {
  const input = $('t-name');
  const samples = Object.keys(I18N).map((l) => I18N[l].sample_name);
  if (samples.includes(input.value)) input.value = t('sample_name');
}

// An element with these attributes (one whose value is false, null or undefined left out, true
// giving an empty one) and children (texts, as they are, or nodes).
function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    node.setAttribute(name, value === true ? '' : String(value));
  }
  node.append(...children);
  return node;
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
  return el('bdi', {}, shown(text === undefined || text === null ? '' : text));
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

// A message's title, when it has one (the connector's own text of a translated error).
function setTitle(node, title) {
  if (title) node.title = title;
  else node.removeAttribute('title');
}

let toastTimer = null;
function toast(text, ms, title) {
  const node = $('toast');
  node.textContent = text;
  setTitle(node, title);
  node.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => node.classList.remove('show'), ms || 1800);
}
// A message with a reason stays long enough to be read.
const LONG_TOAST = 8000;

function withReason(what, why) {
  return fill(t('with_reason'), { what: what, why: why });
}

// Every control of the technician's section but the folding of cards and the export, which
// change nothing, follows state.readOnly; the cards call this again for the controls they build.
function applyReadOnly() {
  document.querySelectorAll('.adv-body input, .adv-body select, .adv-body button').forEach((control) => {
    if (!control.matches('button.fold, #export')) control.disabled = state.readOnly;
  });
}

module.exports = {
  $, t, fill, plural, shownLang, applyI18n, speak, sampleName, el, shown, isolated, fillNodes, has, actionsOf,
  setTitle, toast, LONG_TOAST, withReason, applyReadOnly,
};
