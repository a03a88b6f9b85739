// The connector's record of recent calls and its account of itself, as the page shows them.
// Nothing here touches the cards or the focus.
'use strict';

const { $, t, fill, fillNodes, isolated, shownLang, withReason } = require('./common.js');
const { state, setCalls, setStatusText } = require('./state.js');
const { hasError, actionErrorNode } = require('./errors.js');

function dirWord(v) {
  return v === 'inbound' ? t('opt_inbound') : v === 'outbound' ? t('opt_outbound') : String(v || '');
}

function stateWord(v) {
  return v === 'ringing' ? t('opt_ringing') : v === 'answered' ? t('opt_answered') : String(v || '');
}

function actionsRun(c) {
  return Array.isArray(c.actions) ? c.actions : [];
}

// A started program that ended with a status other than 0, or by a signal, failed.
function failedExit(a) {
  return a.result === 'ran' && typeof a.exit === 'string' && a.exit !== 'status 0';
}

// How a program ended, in words: "status N" and "signal N" as the connector writes them, any
// other text as it is.
function exitNodes(exit) {
  const m = /^(status|signal) (-?\d+)$/.exec(exit);
  return m ? [fill(t(m[1] === 'status' ? 'r_exit_status' : 'r_exit_signal'), { n: m[2] })] : [isolated(exit)];
}

// One action's outcome as a line: its name, then what happened and why.
function outcomeNodes(a) {
  const word = failedExit(a) ? [t('r_failed'), ' — '].concat(exitNodes(a.exit), a.target ? [' — ', isolated(a.target)] : [])
    : a.result === 'ran' ? [t('r_ran')].concat(a.target ? [' — ', isolated(a.target)] : [])
      : a.result === 'failed' ? [t('r_failed')].concat(hasError(a) ? [' — ', actionErrorNode(a)] : [])
        : fillNodes(t('r_unknown'), { type: isolated(a.type) });
  return fillNodes(t('with_reason'), { what: isolated(a.action), why: word });
}

// The fields of a report whose words the page does not know, each with the word that came.
function unknownWordsLine(c) {
  const words = Array.isArray(c.unknown_words) ? c.unknown_words : [];
  if (words.length === 0) return [];
  const named = { direction: 'word_direction', state: 'word_state' };
  const list = words.flatMap((field, i) => (i ? [', '] : []).concat(named[field]
    ? fillNodes(t(named[field]), { word: isolated(c[field]) }) : [isolated(field)]));
  return [{ nodes: fillNodes(t('r_words'), { list: list }), kind: 'unknown' }];
}

// The lines of a call's result: a refusal, or its unknown words and then each action's outcome,
// each with the kind that marks it (failed, rejected, unknown, or none).
function resultLines(c) {
  if (c.outcome === 'rejected') return [{ nodes: fillNodes(t('r_rejected'), { origin: isolated(c.origin) }), kind: 'rejected' }];
  const run = actionsRun(c);
  const lines = run.length === 0 ? [{ nodes: [t('r_none')], kind: '' }]
    : run.map((a) => ({ nodes: outcomeNodes(a), kind: a.result !== 'ran' || failedExit(a) ? 'failed' : '' }));
  return unknownWordsLine(c).concat(lines);
}

function localTime(value) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value || '');
  const options = { hour: '2-digit', minute: '2-digit', second: '2-digit' };
  const today = d.toDateString() === new Date().toDateString();
  return (today ? '' : d.toLocaleDateString(shownLang()) + ' ') + d.toLocaleTimeString(shownLang(), options);
}

function callRow(c) {
  const tr = document.createElement('tr');
  tr.setAttribute('role', 'row');
  const cell = (key, content, line) => {
    const td = document.createElement('td');
    td.setAttribute('role', 'cell');
    td.setAttribute('data-label', withReason(t(key), ''));
    td.append(...content);
    // A number or a name stays on one line, cut short when too long, its whole text the title.
    if (line) {
      td.className = 'line';
      td.title = td.textContent;
    }
    tr.append(td);
    return td;
  };
  const time = [localTime(c.time)];
  if (c.source === 'test') {
    const tag = document.createElement('span');
    tag.className = 'tag';
    tag.textContent = t('tag_test');
    time.push(' ', tag);
  }
  cell('c_time', time);
  cell('c_number', [isolated(c.number)], true);
  cell('c_name', [isolated(c.name)], true);
  // A direction or state the page has no word for is a text of the call like any other.
  const known = (v, list, word) => (list.indexOf(v) >= 0 ? word(v) : isolated(v));
  cell('c_direction', [known(c.direction, ['inbound', 'outbound'], dirWord)]);
  cell('c_state', [known(c.state, ['ringing', 'answered'], stateWord)]);
  const list = document.createElement('ul');
  for (const line of resultLines(c)) {
    const li = document.createElement('li');
    li.append(...line.nodes);
    // A long line shows its first lines; the whole of it is the title.
    li.title = li.textContent;
    if (line.kind) li.className = line.kind;
    list.append(li);
  }
  cell('c_result', [list]);
  return tr;
}

function renderCalls() {
  const list = state.calls || [];
  $('calls-empty').hidden = list.length > 0;
  $('calls').hidden = list.length === 0;
  $('calls-scroll').hidden = list.length === 0;
  $('calls').querySelector('tbody').replaceChildren(...list.map(callRow));
  // The keyboard reaches the record's region only when it has something to scroll.
  const region = $('calls-scroll');
  if (region.scrollHeight > region.clientHeight) region.tabIndex = 0;
  else region.removeAttribute('tabindex');
}

// Shows a reply of the record when it differs from the one shown, and announces the entries that
// arrived since (not those present when the page opened).
function showCalls(text) {
  if (text === state.callsText) return;
  let list;
  try { list = JSON.parse(text).calls; } catch (e) { return; }
  if (!Array.isArray(list)) list = [];
  const key = (c) => JSON.stringify(c);
  let fresh = [];
  const before = state.calls;
  if (before !== null) {
    const newest = before.length ? key(before[0]) : null;
    const at = list.findIndex((c) => key(c) === newest);
    fresh = list.slice(0, at < 0 ? list.length : at).slice(0, 3);
  }
  setCalls(list, text);
  renderCalls();
  if (fresh.length) {
    $('calls-live').replaceChildren(...fresh.flatMap((c, i) => (i ? [' '] : []).concat(fillNodes(t('new_call'), {
      number: isolated(c.number), name: isolated(c.name),
      result: resultLines(c).flatMap((l, j) => (j ? [' ; '] : []).concat(l.nodes)),
    }))));
  }
}

// What the connector tells of itself (GET /api/status), asked while the diagnostics are open.
function dateTime(value) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value || '');
  return d.toLocaleString(shownLang(), { dateStyle: 'short', timeStyle: 'medium' });
}

function renderStatus() {
  let s;
  try { s = JSON.parse(state.statusText); } catch (e) { return; }
  if (s === null || typeof s !== 'object') return;
  const when = (seen) => (seen && seen.time ? dateTime(seen.time) : t('d_never'));
  const hello = s.last_hello && s.last_hello.time
    ? fillNodes(t('d_hello_at'), { time: dateTime(s.last_hello.time), origin: s.last_hello.origin ? isolated(s.last_hello.origin) : t('d_no_origin') })
    : [t('d_never')];
  const rows = [
    ['d_version', [isolated(s.version)]],
    ['d_listen', [isolated(s.listen)]],
    ['d_config', [isolated(s.config_path)]],
    ['d_log', [typeof s.log_path === 'string' ? isolated(s.log_path) : t('d_no_log')]],
    ['d_started', [dateTime(s.started)]],
    ['d_hello', hello],
    ['d_report', [when(s.last_report)]],
  ];
  $('diag-list').replaceChildren(...rows.flatMap(([key, value]) => {
    const dt = document.createElement('dt');
    dt.textContent = t(key);
    const dd = document.createElement('dd');
    dd.append(...value);
    return [dt, dd];
  }));
}

// Shows the connector's account of itself when it differs from the one shown.
function showStatus(text) {
  if (text === state.statusText) return;
  setStatusText(text);
  renderStatus();
}

module.exports = { dirWord, stateWord, actionsRun, renderCalls, showCalls, renderStatus, showStatus };
