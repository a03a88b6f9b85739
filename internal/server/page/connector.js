// What the page asks of the connector: the API's key, the configuration (load and save), the
// simulated call, and the record of calls and the connector's account of itself, asked again and
// again; and whether it answers.
'use strict';

const {
  $, t, fill, plural, shownLang, applyI18n, speak, sampleName, has, actionsOf, toast, LONG_TOAST, withReason, setTitle,
  applyReadOnly,
} = require('./common.js');
const {
  state, setKey, refuseKey, setTag, setReadOnly, markLoaded, setReachable,
} = require('./state.js');
const { actionErrorText, replyError } = require('./errors.js');
const { ACTION_FIELDS } = require('./types.js');
const {
  FOLDED, testCall, collect, currentProblems, saveErrors, showSaveErrors, dirty, showSaved,
} = require('./cards.js');
const { dirWord, stateWord, actionsRun, showCalls, showStatus } = require('./calls.js');
const { ioMessage } = require('./transfer.js');

// The record is asked for every POLL_MS; a request that gets no reply marks the connector as
// unreachable until one is answered again.
const POLL_MS = 1500;

// The API's key. Page mode (connector -ui) opens the page with a one-time login code in the
// address's fragment, never the key: the page takes the code out of the address bar at once and
// trades it for the key at its own server, which alone knows the code, once and within a minute.
// The key is then kept in this tab's session storage. A "#key=" fragment (a page opened by a script
// of the user's) is taken as the key and taken out of the address bar too.
const KEY_STORE = 'rgwd.key';

function useKey(key) {
  setKey(key);
  try { window.sessionStorage.setItem(KEY_STORE, key); } catch (e) { /* this page only */ }
}

async function login(code) {
  try {
    const r = await fetch('/api/login', { method: 'POST', body: new URLSearchParams({ code }) });
    if (!r.ok) return;
    const got = await r.json();
    if (typeof got.key === 'string') useKey(got.key);
  } catch (e) { /* the page then asks for the key */ }
}

// The key of this tab, the one in the address or the one that its login code gives.
async function initKey() {
  const hash = window.location.hash;
  const code = /^#code=([0-9a-f]{64})$/.exec(hash);
  const key = /^#key=(.*)$/.exec(hash);
  if (code || key) history.replaceState(null, '', window.location.pathname + window.location.search);
  let stored = '';
  try { stored = window.sessionStorage.getItem(KEY_STORE) || ''; } catch (e) { stored = ''; }
  setKey(stored);
  if (key) {
    let k = key[1];
    try { k = decodeURIComponent(k); } catch (e) { /* taken as it stands */ }
    useKey(k);
  } else if (code) {
    await login(code[1]);
  }
}

// Every request to the API carries the key. Without one, or when it is refused, the notice says
// how to open the page with its key and takes one pasted in.
async function api(url, init) {
  const key = state.key;
  const options = Object.assign({}, init);
  options.headers = Object.assign({}, options.headers, key ? { Authorization: 'Bearer ' + key } : {});
  const r = await fetch(url, options);
  // A refusal of a key given up meanwhile (a poll under way when a new key was pasted) says nothing.
  if (r.status === 401 && key === state.key) showKeyNotice(true);
  return r;
}

// The page is read-only from then on, until the connector takes a key.
function showKeyNotice(refused) {
  showReadOnly(true);
  const note = $('keynote');
  if (!note.hidden && $('key-refused').hidden === !(refused && state.key)) return;
  speak(note);
  $('key-refused').hidden = !(refused && state.key);
  note.hidden = false;
}

function showReadOnly(on) {
  setReadOnly(on);
  if (on) speak($('read-only'));
  $('read-only').hidden = !on;
  applyReadOnly();
}

// Whether the connector answers, on the status line.
function showReachable(ok) {
  if (ok === state.reachable) return;
  setReachable(ok);
  // What a click said while the connector could not be reached no longer holds.
  if (ok && $('test-result').textContent === t('status_down')) testResult('', false);
  $('status-line').classList.toggle('down', !ok);
  $('status').setAttribute('data-i18n', ok ? 'status_active' : 'status_down');
  $('status').textContent = t(ok ? 'status_active' : 'status_down');
  // Before the configuration has arrived the rest of the page still shows its French markup.
  if (state.loaded) $('status').removeAttribute('lang');
  else $('status').lang = shownLang();
  if (ok && !state.loaded) load();
}

function postJSON(url, body, headers) {
  return api(url, {
    method: 'POST',
    headers: Object.assign({ 'Content-Type': 'application/json' }, headers),
    body: JSON.stringify(body)
  });
}

// Posts to the API and returns the reply, or null after telling `say` what went wrong: that the
// connector cannot be reached, or the failKey text with the connector's reason. A reply whose
// status is in `own` is returned for the caller to handle.
async function send(url, body, failKey, say, headers, own) {
  let r;
  try {
    r = await postJSON(url, body, headers);
  } catch (e) {
    showReachable(false);
    say(t('status_down'));
    return null;
  }
  if (!r.ok && !has(own, r.status)) {
    const why = await replyError(r);
    say(withReason(t(failKey), why.text), why.title);
    return null;
  }
  return r;
}

function showConflict(on) {
  $('conflict').hidden = !on;
}

// Shows the configuration that the connector holds. Unsaved edits are kept, with the tag of the
// configuration that they were made on, unless `replace` asks for the saved one: a key given
// after the old one was refused must not throw away what was typed.
async function load(replace) {
  let reply;
  let tag;
  try {
    const r = await api('/api/config');
    if (!r.ok) return;
    tag = r.headers.get('ETag');
    reply = await r.json();
  } catch (e) {
    if (e instanceof TypeError) showReachable(false);
    return;
  }
  if (reply === null || typeof reply !== 'object') return;
  showReadOnly(false);
  if (state.loaded && !replace && dirty()) return;
  markLoaded();
  setTag(tag);
  showConflict(false);
  ioMessage('', false);
  $('country').value = typeof reply.default_country === 'string' ? reply.default_country : '';
  $('lang').value = shownLang();
  applyI18n();
  sampleName();
  showSaved(reply);
}

// The settings that a save sends, as the page compares them: absent members count as empty.
function settingsKey(config) {
  const text = (v) => (typeof v === 'string' ? v : '');
  const list = (v) => (Array.isArray(v) ? v : []);
  return JSON.stringify([text(config.default_country), actionsOf(config).map((a) =>
    ACTION_FIELDS.map((f) => (f.list ? list : text)(a[f.name])))]);
}

// A save that failed after the connector took the settings (its file could not be written, say)
// leaves them running under a new tag: the page takes that tag when what runs is what it sent,
// so that its next save is not refused as made on an older configuration.
async function adoptTag(sent) {
  try {
    const r = await api('/api/config');
    if (!r.ok) return;
    const tag = r.headers.get('ETag');
    if (settingsKey(await r.json()) === settingsKey(sent)) setTag(tag);
  } catch (e) { /* the tag stays as it was */ }
}

async function save() {
  // Errors in the input stop the save before anything is sent, and say where they are.
  const sent = collect();
  const errors = saveErrors(currentProblems(sent));
  showSaveErrors(errors);
  if (errors.length) {
    $('save-errors').focus();
    return;
  }
  const body = { actions: sent, default_country: $('country').value.trim() };
  const r = await send('/api/config', body, 'toast_save_err', (text, title) => toast(text, LONG_TOAST, title),
    state.etag ? { 'If-Match': state.etag } : {}, [412]);
  if (!r) {
    await adoptTag(body);
    return;
  }
  // Saved elsewhere since this page loaded: the edits stay, and the reload is the user's choice.
  if (r.status === 412) {
    showConflict(true);
    return;
  }
  setTag(r.headers.get('ETag'));
  showConflict(false);
  ioMessage('', false);
  let reply;
  try {
    reply = await r.json();
  } catch (e) {
    reply = null;
  }
  if (reply === null || typeof reply !== 'object') {
    toast(t('toast_save_err'));
    return;
  }
  showSaved(reply, sent.map((a) => a[FOLDED]));
  toast(t('toast_saved'));
}

function testResult(text, error, title) {
  $('test-result').textContent = text;
  $('test-result').classList.toggle('error', error);
  setTitle($('test-result'), title);
}

// What the record says of a simulated call: how many actions ran, which failed and why, or that
// none matched.
function testReport(entry) {
  const run = actionsRun(entry);
  if (run.length === 0) {
    return fill(t('test_none'), { direction: dirWord(entry.direction), state: stateWord(entry.state) });
  }
  const failed = run.filter((a) => a.result !== 'ran');
  let text = plural('test_ran', run.length - failed.length);
  if (failed.length) {
    text += ' ' + fill(t('test_failed'), { list: failed.map((a) => fill(t('fail_item'), {
      name: String(a.action || ''),
      err: a.result === 'failed' ? actionErrorText(a) || t('r_failed') : fill(t('r_unknown'), { type: String(a.type || '') }),
    })).join(', ') });
  }
  return text;
}

async function simulate() {
  const call = testCall();
  // The connector runs what it holds: edits in the cards take no part until saved.
  const unsaved = dirty();
  testResult('', false);
  if (!(await send('/api/test', call, 'toast_err', (text, title) => testResult(text, true, title)))) return;
  // The newest simulated entry with these values is this call's (the record is newest first).
  let entry = null;
  try {
    const g = await callsRequest();
    const text = await g.text();
    if (g.ok) {
      entry = (JSON.parse(text).calls || []).find((c) => c.source === 'test' && c.number === call.number &&
        c.name === call.name && c.direction === (call.direction || 'inbound') && c.state === (call.state || 'ringing')) || null;
      showCalls(text);
    }
  } catch (e) { /* reported without the record */ }
  testResult((entry ? testReport(entry) : t('toast_test_sent') + '.') + (unsaved ? ' ' + t('test_unsaved') : ''), false);
}

function callsRequest() {
  return api('/api/calls');
}

async function pollStatus() {
  try {
    const r = await api('/api/status');
    const text = await r.text();
    if (r.ok) showStatus(text);
  } catch (e) { /* the record's poll tells whether the connector answers */ }
}

// A key that the connector refused is not tried again by the poll (each refusal is a line in the
// connector's log) until another key is given.
async function poll() {
  const key = state.key;
  if (key !== '' && key !== state.refusedKey) {
    try {
      const r = await callsRequest();
      const text = await r.text();
      showReachable(true);
      if (r.status === 401) refuseKey(key);
      if (r.ok) showCalls(text);
    } catch (e) {
      showReachable(false);
    }
    if ($('diag').open && state.reachable && key !== state.refusedKey) await pollStatus();
  }
  setTimeout(poll, POLL_MS);
}

module.exports = { initKey, useKey, showKeyNotice, load, save, simulate, pollStatus, poll };
