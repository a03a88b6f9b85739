// The action cards: built from the configuration, read back into it, and kept up to date with
// what each action would do for the test call (the preview), and whether anything is unsaved.
'use strict';

const {
  $, t, fill, plural, el, shown, has, actionsOf, applyReadOnly,
} = require('./common.js');
const { state, setActions, markSaved, setRemoved } = require('./state.js');
const { defaultCountry, parseArgs, formatArgs, checkCountry } = require('./rules.js');
const { ACTION_TYPES, shownType, templates, checkAction } = require('./types.js');

// Longer lists open with their cards folded, so that the page stays a list one can scan.
const FOLD_OVER = 4;
const FOLDED = Symbol('folded');
// The lines of arguments as typed, by field, kept through a rebuild of the cards (a language
// switch, an added card) so that what they show, an unclosed quote included, is what was typed.
const LINES = Symbol('lines');

function countryCode() {
  return defaultCountry($('country').value);
}

function testCall() {
  return {
    number: $('t-number').value,
    name: $('t-name').value,
    direction: $('t-direction').value,
    state: $('t-state').value
  };
}

function box(group, value, key, list) {
  return el('label', {}, el('input', { type: 'checkbox', 'data-c': group, value: value, checked: has(list, value) }), ' ' + t(key));
}

function field(key, input) {
  return el('label', { class: 'field' }, el('span', {}, t(key)), input);
}

function textInput(name, value, placeholder, describedBy) {
  return el('input', {
    type: 'text', 'data-f': name, value: value === undefined || value === null ? '' : String(value),
    placeholder: placeholder || null, 'aria-describedby': describedBy, autocomplete: 'off',
  });
}

// A field of a type's block: its input, with what it shows when empty and its hint's id.
function fieldInput(f, a, id) {
  const typed = a[LINES] && typeof a[LINES][f.name] === 'string' ? a[LINES][f.name] : null;
  const value = !f.list ? a[f.name] : typed !== null ? typed : Array.isArray(a[f.name]) ? formatArgs(a[f.name]) : '';
  return field(f.label, textInput(f.name, value, f.placeholderKey ? t(f.placeholderKey) : f.placeholder,
    f.hint ? hintId(id, f) : null));
}

function hintId(id, f) {
  return id + '-' + f.name + '-h';
}

// The block of a type's fields, shown when the card's action is of that type.
function typeBlock(row, a, id, shownRow) {
  const byName = (name) => row.fields.find((f) => f.name === name);
  return el('div', { class: row.type + '-block', hidden: row !== shownRow },
    ...row.rows.map((line) => el('div', { class: 'row' }, ...line.map((name) => fieldInput(byName(name), a, id)))),
    ...row.fields.filter((f) => f.hint).map((f) => el('p', { class: 'hint', id: hintId(id, f) }, t(f.hint))));
}

function actionView(action, i) {
  const a = action || {};
  const shownRow = shownType(a.type);
  const folded = !!a[FOLDED];
  const id = 'a' + i;
  const dot = '\u00a0·\u00a0';
  return el('div', { class: 'card action' + (folded ? ' folded' : ''), role: 'group', 'aria-labelledby': id + '-h' },
    el('h3', { id: id + '-h' }, el('button', { type: 'button', class: 'fold', 'aria-expanded': String(!folded), 'aria-controls': id + '-b' },
      el('strong', {}, fill(t('action_n'), { i: String(i + 1) })), el('span', { class: 'aname' }))),
    el('p', { class: 'brief' }),
    el('p', { class: 'brief target' }),
    el('p', { class: 'warn', hidden: true }, t('warn_e164')),
    el('ul', { class: 'problems', hidden: true }),
    el('div', { class: 'body', id: id + '-b', hidden: folded },
      el('div', { class: 'row' },
        field('a_name', textInput('name', a.name)),
        field('a_type', el('select', { 'data-f': 'type' }, ...ACTION_TYPES.map((row) =>
          el('option', { value: row.type, selected: row === shownRow }, t(row.label)))))),
      el('div', { class: 'row' },
        el('fieldset', {}, el('legend', {}, t('trigger_when')), el('div', { class: 'checks' },
          box('states', 'ringing', 'chk_ring', a.states),
          box('states', 'answered', 'chk_answer', a.states))),
        el('fieldset', {}, el('legend', {}, t('direction_label')), el('div', { class: 'checks' },
          box('directions', 'inbound', 'chk_inbound', a.directions),
          box('directions', 'outbound', 'chk_outbound', a.directions)))),
      el('p', { class: 'hint' }, t('triggers_hint')),
      ...ACTION_TYPES.map((row) => typeBlock(row, a, id, shownRow)),
      el('p', { class: 'tokens' }, t('tokens_intro'), el('br'),
        el('code', {}, '{number}'), ' ' + t('tok_number') + dot,
        el('code', {}, '{name}'), ' ' + t('tok_name') + dot,
        el('code', {}, '{e164}'), ' ' + t('tok_e164'), el('br'), t('tokens_url')),
      el('p', { class: 'preview' }, el('span', { class: 'pv-label' }), el('code', { class: 'pv' }), el('span', { class: 'pv-note' })),
      el('div', { class: 'foot' }, el('button', { type: 'button', class: 'del', id: id + '-d', 'data-del': i, 'aria-labelledby': id + '-d ' + id + '-h' },
        t('delete')))));
}

function undoView() {
  return el('div', { class: 'undo' }, el('span', { id: 'undo-text' }),
    el('button', { type: 'button', 'data-undo': true, 'aria-describedby': 'undo-text' }, t('undo')));
}

function cards() {
  return Array.from($('actions').querySelectorAll('.action'));
}

function actionLabel(name, i) {
  return name !== '' ? name : t('action_n').replace('{i}', String(i + 1));
}

// Each card keeps the action it was built from and what its inputs showed, so that a value that
// the inputs cannot hold exactly (a line break, an argument list) goes back untouched when it was
// not edited.
const builtFrom = new WeakMap();

function render() {
  const actions = state.actions;
  const parts = actions.map((a, i) => actionView(a, i));
  const removed = state.removed;
  if (removed) parts.splice(Math.min(removed.index, parts.length), 0, undoView());
  $('actions').replaceChildren(...parts);
  cards().forEach((card, i) => {
    const inputs = {};
    card.querySelectorAll('input[data-f]').forEach((input) => {
      inputs[input.getAttribute('data-f')] = input.value;
    });
    builtFrom.set(card, { action: actions[i] || {}, inputs });
  });
  if (removed) {
    $('undo-text').textContent = fill(t('deleted'), { name: actionLabel(removed.action.name || '', removed.index) });
  }
  applyReadOnly();
  refresh();
}

// The action that a card holds: the members of every action, then those of its type in the card's
// order.
function collectCard(card) {
  const { action: orig, inputs: shownBefore } = builtFrom.get(card) || { action: {}, inputs: {} };
  const input = (name) => card.querySelector('[data-f="' + name + '"]');
  const text = (name) => {
    const v = input(name).value;
    return v === shownBefore[name] && typeof orig[name] === 'string' ? orig[name] : v;
  };
  const ticked = (group) => Array.from(card.querySelectorAll('input[data-c="' + group + '"]'))
    .filter((b) => b.checked).map((b) => b.value);
  const type = input('type').value;
  const a = { name: text('name'), type: type, states: ticked('states'), directions: ticked('directions') };
  const row = shownType(type);
  const lines = {};
  for (const name of row.rows.flat()) {
    if (!row.fields.find((f) => f.name === name).list) {
      a[name] = text(name);
      continue;
    }
    const line = input(name).value;
    const kept = line === shownBefore[name] && Array.isArray(orig[name]) && orig[name].every((s) => typeof s === 'string');
    a[name] = kept ? orig[name].slice() : parseArgs(line);
    lines[name] = line;
  }
  a[LINES] = lines;
  a[FOLDED] = card.classList.contains('folded');
  return a;
}

function collect() {
  return cards().map(collectCard);
}

// --- Checked input ---------------------------------------------------------------------------
// The name of each field in a problem's line: the default country's, then each type's fields'.
const FIELD_KEYS = Object.fromEntries([['country', 'fld_country'],
  ...ACTION_TYPES.flatMap((row) => row.fields.map((f) => [f.name, f.title]))]);

function problemMessage(p) {
  return fill(t('p_' + p.code), { detail: shown(p.detail === undefined ? '' : p.detail) });
}

// One line of a list of problems: what it is, the field and what is wrong there.
function problemItem(p) {
  const li = document.createElement('li');
  li.className = p.level;
  li.textContent = fill(t('p_line'), { level: t(p.level === 'error' ? 'lvl_error' : 'lvl_warning'), field: t(FIELD_KEYS[p.field]), message: problemMessage(p) });
  return li;
}

function showProblems(list, problems) {
  list.replaceChildren(...problems.map(problemItem));
  list.hidden = problems.length === 0;
}

// The problems of the default country and of each card (its name beside them), as the inputs
// hold them now; `actions` is what the cards hold, when already collected.
function currentProblems(actions = collect()) {
  return {
    country: checkCountry($('country').value),
    cards: actions.map((a) => ({ name: a.name, list: checkAction(a, a[LINES]) })),
  };
}

// The errors that stop a save, each naming its card and field.
function saveErrors(problems) {
  const out = [];
  const where = (card, p) => fill(t('p_where'), { card, field: t(FIELD_KEYS[p.field]), message: problemMessage(p) });
  for (const p of problems.country) if (p.level === 'error') out.push(fill(t('with_reason'), { what: t('fld_country'), why: problemMessage(p) }));
  problems.cards.forEach(({ name, list }, i) => {
    const card = name !== '' ? fill(t('card_named'), { i: String(i + 1), name: shown(name) }) : fill(t('action_n'), { i: String(i + 1) });
    for (const p of list) if (p.level === 'error') out.push(where(card, p));
  });
  return out;
}

// The notice of a save stopped by errors, kept up to date while it shows and gone once they are
// corrected.
function showSaveErrors(errors) {
  const note = $('save-errors');
  if (errors.length === 0) {
    note.hidden = true;
    return;
  }
  note.querySelector('p').textContent = plural('save_blocked', errors.length);
  note.querySelector('ul').replaceChildren(...errors.map((text) => {
    const li = document.createElement('li');
    li.textContent = text;
    return li;
  }));
  note.hidden = false;
}

function markInvalid(input, invalid) {
  if (invalid) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// Everything that follows the inputs without rebuilding the cards: the folded lines, the e164
// warning, the problems found, the preview, and whether there are unsaved edits.
function refresh() {
  const call = testCall();
  const country = countryCode();
  const noCountry = country === '';
  const actions = collect();
  const problems = currentProblems(actions);
  showProblems($('country-problems'), problems.country);
  markInvalid($('country'), problems.country.length > 0);
  $('country').setAttribute('aria-describedby', (problems.country.length ? 'country-problems ' : '') + 'country-hint');
  cards().forEach((card, i) => {
    const a = actions[i];
    const own = problems.cards[i].list;
    showProblems(card.querySelector('.problems'), own);
    card.querySelectorAll('[data-f]').forEach((input) => {
      markInvalid(input, own.some((p) => p.level === 'error' && p.field === input.getAttribute('data-f')));
    });
    const row = shownType(a.type);
    const target = card.querySelector('.target');
    target.textContent = row.target(a);
    target.title = target.textContent;
    target.hidden = target.textContent === '';
    const label = (group, keys, any) => (a[group].length === 0 ? t(any)
      : a[group].map((v) => t(keys[v])).join(', '));
    card.querySelector('.aname').textContent = a.name !== '' ? ' — ' + a.name : '';
    card.querySelector('.brief').textContent = [a.type,
      label('states', { ringing: 'chk_ring', answered: 'chk_answer' }, 'any_state'),
      label('directions', { inbound: 'chk_inbound', outbound: 'chk_outbound' }, 'any_direction')].join(' · ');
    card.querySelector('.warn').hidden = !(noCountry && templates(a).some((s) => s.includes('{e164}')));

    const line = row.preview(a, call, country);
    const matches = (a.states.length === 0 || a.states.includes(call.state)) &&
      (a.directions.length === 0 || a.directions.includes(call.direction));
    const note = matches ? '' : t('preview_nomatch');
    card.querySelector('.pv-label').textContent = t(row.previewLabel);
    card.querySelector('.pv').textContent = line;
    card.querySelector('.pv-note').textContent = note;
  });
  $('dirty').hidden = !dirty();
  if (!$('save-errors').hidden) showSaveErrors(saveErrors(problems));
}

function formState() {
  return JSON.stringify({ actions: collect(), country: $('country').value.trim() });
}

function dirty() {
  return state.baseline !== null && formState() !== state.baseline;
}

function showSummary() {
  const count = state.savedCount;
  if (count === null) return;
  const text = count === 0 ? t('summary_none') : plural('summary_some', count);
  if ($('summary').textContent !== text) $('summary').textContent = text;
}

// Every edit of the list starts from what the cards hold, so that unsaved edits survive the
// rebuild.
function edit(change) {
  const actions = collect();
  change(actions);
  setActions(actions);
  render();
}

// A rebuild replaces the focused control; a keyboard user carries on from its counterpart.
function focusIn(i, selector) {
  const card = cards()[i];
  const target = card ? card.querySelector(selector) : $('add');
  if (target) target.focus();
}

// Shows actions that are not the saved ones (an imported file's), folded when there are many.
function showActions(actions) {
  actions.forEach((a) => { a[FOLDED] = actions.length > FOLD_OVER; });
  setActions(actions);
  setRemoved(null);
  render();
}

// Installs a configuration that the connector sent: cards, summary and the form's saved state.
// folds, when given, tells which cards stay folded.
function showSaved(reply, folds) {
  const actions = actionsOf(reply);
  actions.forEach((a, i) => { a[FOLDED] = folds ? !!folds[i] : actions.length > FOLD_OVER; });
  setActions(actions);
  setRemoved(null);
  render();
  markSaved(actions.length, formState());
  showSummary();
  refresh();
}

module.exports = {
  FOLDED, testCall, cards, render, collect, currentProblems, saveErrors, showSaveErrors, refresh, dirty, showSummary,
  edit, focusIn, showActions, showSaved,
};
