// The action cards: built from the configuration, read back into it, and kept up to date with
// what each action would do for the test call (the preview), and whether anything is unsaved.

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
  return '<label><input type="checkbox" data-c="' + group + '" value="' + value + '"' +
    (has(list, value) ? ' checked' : '') + '> ' + t(key) + '</label>';
}

function field(key, input) {
  return '<label class="field"><span>' + t(key) + '</span>' + input + '</label>';
}

function textInput(name, value, placeholder, extra) {
  return '<input type="text" data-f="' + name + '" value="' + esc(value) + '"' +
    (placeholder ? ' placeholder="' + esc(placeholder) + '"' : '') + (extra || '') + ' autocomplete="off">';
}

function actionView(action, i) {
  const a = action || {};
  const exec = a.type === 'exec';
  const folded = !!a[FOLDED];
  const id = 'a' + i;
  const args = typeof a[ARGS_LINE] === 'string' ? a[ARGS_LINE] : Array.isArray(a.args) ? formatArgs(a.args) : '';
  return '<div class="card action' + (folded ? ' folded' : '') + '" role="group" aria-labelledby="' + id + '-h">' +
    '<h3 id="' + id + '-h"><button type="button" class="fold" aria-expanded="' + !folded + '" aria-controls="' + id + '-b">' +
      '<strong>' + t('action_n').replace('{i}', String(i + 1)) + '</strong><span class="aname"></span></button></h3>' +
    '<p class="brief"></p>' +
    '<p class="brief target"></p>' +
    '<p class="warn" hidden>' + t('warn_e164') + '</p>' +
    '<ul class="problems" hidden></ul>' +
    '<div class="body" id="' + id + '-b"' + (folded ? ' hidden' : '') + '>' +
    '<div class="row">' +
      field('a_name', textInput('name', a.name)) +
      field('a_type', '<select data-f="type">' +
        '<option value="exec"' + (exec ? ' selected' : '') + '>' + t('type_exec') + '</option>' +
        '<option value="url"' + (exec ? '' : ' selected') + '>' + t('type_url') + '</option></select>') +
    '</div>' +
    '<div class="row">' +
      '<fieldset><legend>' + t('trigger_when') + '</legend><div class="checks">' +
        box('states', 'ringing', 'chk_ring', a.states) +
        box('states', 'answered', 'chk_answer', a.states) + '</div></fieldset>' +
      '<fieldset><legend>' + t('direction_label') + '</legend><div class="checks">' +
        box('directions', 'inbound', 'chk_inbound', a.directions) +
        box('directions', 'outbound', 'chk_outbound', a.directions) + '</div></fieldset>' +
    '</div>' +
    '<p class="hint">' + t('triggers_hint') + '</p>' +
    '<div class="exec-block"' + (exec ? '' : ' hidden') + '>' +
      '<div class="row">' +
        field('exec_path', textInput('path', a.path, 'C:\\CallerID\\CallerID.exe')) +
        field('exec_dir', textInput('dir', a.dir, 'C:\\CallerID')) +
      '</div>' +
      '<div class="row">' + field('exec_args', textInput('args', args, t('ph_args'), ' aria-describedby="' + id + '-ah"')) + '</div>' +
      '<p class="hint" id="' + id + '-ah">' + esc(t('args_hint')) + '</p>' +
    '</div>' +
    '<div class="url-block"' + (exec ? ' hidden' : '') + '>' +
      '<div class="row">' +
        field('url_label', textInput('url', a.url, 'https://crm.example.com/lookup?tel={e164}')) +
      '</div>' +
    '</div>' +
    '<p class="tokens">' + t('tokens_intro') + '<br>' +
      '<code>{number}</code> ' + t('tok_number') + '&nbsp;·&nbsp;' +
      '<code>{name}</code> ' + t('tok_name') + '&nbsp;·&nbsp;' +
      '<code>{e164}</code> ' + t('tok_e164') + '<br>' + t('tokens_url') + '</p>' +
    '<p class="preview"><span class="pv-label"></span><code class="pv"></code><span class="pv-note"></span></p>' +
    '<div class="foot"><button type="button" class="del" id="' + id + '-d" data-del="' + i + '" aria-labelledby="' + id + '-d ' + id + '-h">' +
      t('delete') + '</button></div>' +
    '</div>' +
  '</div>';
}

function undoView(i) {
  return '<div class="undo"><span id="undo-text"></span>' +
    '<button type="button" data-undo aria-describedby="undo-text">' + t('undo') + '</button></div>';
}

function cards() {
  return Array.from($('actions').querySelectorAll('.action'));
}

function actionLabel(name, i) {
  return name !== '' ? name : t('action_n').replace('{i}', String(i + 1));
}

function render() {
  const actions = actionsOf(cfg);
  const parts = actions.map((a, i) => actionView(a, i));
  if (removed) parts.splice(Math.min(removed.index, parts.length), 0, undoView());
  $('actions').innerHTML = parts.join('');
  // Each card remembers the action it was built from and what its inputs showed, so that a value
  // that the inputs cannot hold exactly (a line break, an argument list) goes back untouched when
  // it was not edited.
  cards().forEach((card, i) => {
    card.rwAction = actions[i] || {};
    card.rwShown = {};
    card.querySelectorAll('input[data-f]').forEach((input) => {
      card.rwShown[input.getAttribute('data-f')] = input.value;
    });
  });
  if (removed) {
    $('undo-text').textContent = fill(t('deleted'), { name: actionLabel(removed.action.name || '', removed.index) });
  }
  applyReadOnly();
  refresh();
}

function collectCard(card) {
  const orig = card.rwAction || {};
  const shown = card.rwShown || {};
  const input = (name) => card.querySelector('[data-f="' + name + '"]');
  const text = (name) => {
    const v = input(name).value;
    return v === shown[name] && typeof orig[name] === 'string' ? orig[name] : v;
  };
  const ticked = (group) => Array.from(card.querySelectorAll('input[data-c="' + group + '"]'))
    .filter((b) => b.checked).map((b) => b.value);
  const type = input('type').value;
  const a = { name: text('name'), type: type, states: ticked('states'), directions: ticked('directions') };
  if (type === 'exec') {
    a.path = text('path');
    a.dir = text('dir');
    const line = input('args').value;
    const kept = line === shown.args && Array.isArray(orig.args) && orig.args.every((s) => typeof s === 'string');
    a.args = kept ? orig.args.slice() : parseArgs(line);
    a[ARGS_LINE] = line;
  } else {
    a.url = text('url');
  }
  a[FOLDED] = card.classList.contains('folded');
  return a;
}

function collect() {
  return cards().map(collectCard);
}

// --- Checked input ---------------------------------------------------------------------------
const FIELD_KEYS = { country: 'fld_country', path: 'fld_path', dir: 'fld_dir', args: 'fld_args', url: 'fld_url' };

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
    cards: actions.map((a) => ({ name: a.name, list: checkAction(a, a[ARGS_LINE]) })),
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
    const target = card.querySelector('.target');
    target.textContent = a.type === 'exec' ? a.path : a.url;
    target.title = target.textContent;
    target.hidden = target.textContent === '';
    const label = (group, keys, any) => (a[group].length === 0 ? t(any)
      : a[group].map((v) => t(keys[v])).join(', '));
    card.querySelector('.aname').textContent = a.name !== '' ? ' — ' + a.name : '';
    card.querySelector('.brief').textContent = [a.type,
      label('states', { ringing: 'chk_ring', answered: 'chk_answer' }, 'any_state'),
      label('directions', { inbound: 'chk_inbound', outbound: 'chk_outbound' }, 'any_direction')].join(' · ');
    const templates = a.type === 'exec' ? [a.path, a.dir].concat(a.args) : [a.url];
    card.querySelector('.warn').hidden = !(noCountry && templates.some((s) => s.includes('{e164}')));

    const line = a.type === 'exec'
      ? commandLine(expand(a.path, call, country, false), a.args.map((s) => expand(s, call, country, false)))
      : expand(a.url, call, country, true);
    const matches = (a.states.length === 0 || a.states.includes(call.state)) &&
      (a.directions.length === 0 || a.directions.includes(call.direction));
    const note = matches ? '' : t('preview_nomatch');
    card.querySelector('.pv-label').textContent = t(a.type === 'exec' ? 'preview_cmd' : 'preview_url');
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
  return baseline !== null && formState() !== baseline;
}

function showSummary() {
  if (savedCount === null) return;
  const text = savedCount === 0 ? t('summary_none') : plural('summary_some', savedCount);
  if ($('summary').textContent !== text) $('summary').textContent = text;
}

// Every edit of the list starts from what the cards hold, so that unsaved edits survive the
// rebuild.
function edit(change) {
  cfg.actions = collect();
  change(cfg.actions);
  render();
}

// A rebuild replaces the focused control; a keyboard user carries on from its counterpart.
function focusIn(i, selector) {
  const card = cards()[i];
  const target = card ? card.querySelector(selector) : $('add');
  if (target) target.focus();
}

// Installs a configuration that the connector sent: cards, summary and the form's saved state.
function showSaved(reply, folds) {
  cfg = reply;
  cfg.actions = actionsOf(reply);
  cfg.actions.forEach((a, i) => { a[FOLDED] = folds ? !!folds[i] : cfg.actions.length > FOLD_OVER; });
  savedCount = cfg.actions.length;
  removed = null;
  render();
  showSummary();
  baseline = formState();
  refresh();
}
