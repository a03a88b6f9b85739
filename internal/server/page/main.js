// Start-up: the language switch, every event handler, then the key, the configuration and the
// first poll of the record.
'use strict';

const { $, t, applyI18n, sampleName } = require('./common.js');
const { state, setLanguage, setActions, setRemoved } = require('./state.js');
const { NEW_TYPE } = require('./types.js');
const { cards, render, collect, refresh, dirty, showSummary, edit, focusIn } = require('./cards.js');
const { renderCalls, renderStatus } = require('./calls.js');
const { exportFile, importFile } = require('./transfer.js');
const { initKey, useKey, showKeyNotice, load, save, simulate, pollStatus, poll } = require('./connector.js');

function applyLanguage() {
  applyI18n();
  sampleName();
  $('io-msg').textContent = '';
  $('test-result').textContent = '';
  render();
  showSummary();
  renderCalls();
  renderStatus();
}

$('key-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const key = $('key-input').value.trim();
  if (!key) return;
  useKey(key);
  $('key-input').value = '';
  $('keynote').hidden = true;
  load();
});

$('add').addEventListener('click', () => {
  edit((list) => {
    const fresh = { name: t('new_action'), type: NEW_TYPE.type, states: ['ringing'], directions: ['inbound'] };
    for (const f of NEW_TYPE.fields) fresh[f.name] = f.list ? [] : '';
    list.push(fresh);
  });
  focusIn(state.actions.length - 1, '[data-f="name"]');
});

$('actions').addEventListener('click', (ev) => {
  const fold = ev.target.closest('button.fold');
  if (fold) {
    const card = fold.closest('.action');
    const folded = card.classList.toggle('folded');
    fold.setAttribute('aria-expanded', String(!folded));
    card.querySelector('.body').hidden = folded;
    return;
  }
  if (ev.target.closest('[data-undo]')) {
    const back = state.removed;
    edit((list) => {
      list.splice(Math.min(back.index, list.length), 0, back.action);
      setRemoved(null);
    });
    focusIn(Math.min(back.index, state.actions.length - 1), 'button.fold');
    return;
  }
  const del = ev.target.closest('[data-del]');
  if (!del) return;
  const i = Number(del.getAttribute('data-del'));
  edit((list) => {
    setRemoved({ action: list[i], index: i });
    list.splice(i, 1);
  });
  $('actions').querySelector('[data-undo]').focus();
});

$('actions').addEventListener('change', (ev) => {
  if (!ev.target.matches('select[data-f="type"]')) return;
  const i = cards().indexOf(ev.target.closest('.action'));
  edit(() => {});
  focusIn(i, '[data-f="type"]');
});

document.addEventListener('input', refresh);
document.addEventListener('change', refresh);

$('lang').addEventListener('change', () => {
  setActions(collect());
  setLanguage($('lang').value);
  applyLanguage();
});

$('save').addEventListener('click', save);
$('diag').addEventListener('toggle', () => { if ($('diag').open) pollStatus(); });
$('reload').addEventListener('click', () => load(true));
$('test').addEventListener('click', simulate);
$('export').addEventListener('click', exportFile);
$('import').addEventListener('click', () => {
  $('import-file').value = '';
  $('import-file').click();
});
$('import-file').addEventListener('change', () => {
  const file = $('import-file').files[0];
  if (file) importFile(file);
});

// Leaving with unsaved edits asks first.
window.addEventListener('beforeunload', (ev) => {
  if (!dirty()) return;
  ev.preventDefault();
  ev.returnValue = '';
});

initKey().then(() => {
  if (!state.key) showKeyNotice(false);
  load();
  poll();
});
