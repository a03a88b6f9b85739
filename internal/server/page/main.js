// Start-up: the language switch, every event handler, then the key, the configuration and the
// first poll of the record.

// The test form's sample name follows the language until the user types another one.
function sampleName() {
  const input = $('t-name');
  const samples = Object.keys(I18N).map((l) => I18N[l].sample_name);
  if (samples.includes(input.value)) input.value = t('sample_name');
}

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
  apiKey.set(key);
  $('key-input').value = '';
  $('keynote').hidden = true;
  load();
});

$('add').addEventListener('click', () => {
  edit((list) => {
    list.push({ name: t('new_action'), type: 'exec', states: ['ringing'], directions: ['inbound'], args: [] });
  });
  focusIn(cfg.actions.length - 1, '[data-f="name"]');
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
    const back = removed;
    edit((list) => {
      list.splice(Math.min(back.index, list.length), 0, back.action);
      removed = null;
    });
    focusIn(Math.min(back.index, cfg.actions.length - 1), 'button.fold');
    return;
  }
  const del = ev.target.closest('[data-del]');
  if (!del) return;
  const i = Number(del.getAttribute('data-del'));
  edit((list) => {
    removed = { action: list[i], index: i };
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
  cfg.actions = collect();
  lang = $('lang').value;
  store.set(LANG_KEY, lang);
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

apiKey.init().then(() => {
  if (!apiKey.value) showKeyNotice(false);
  load();
  poll();
});
