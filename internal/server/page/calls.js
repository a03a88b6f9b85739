// The connector's state and its record of recent calls.

// The record is asked for every POLL_MS; a request that gets no reply marks the connector as
// unreachable until one is answered again. Nothing here touches the cards or the focus.
const POLL_MS = 1500;
let reachable = true;
let loaded = false;
let calls = null;
let callsText = null;

function setReachable(ok) {
  if (ok === reachable) return;
  reachable = ok;
  $('status-line').classList.toggle('down', !ok);
  $('status').setAttribute('data-i18n', ok ? 'status_active' : 'status_down');
  $('status').textContent = t(ok ? 'status_active' : 'status_down');
  // Before the configuration has arrived the rest of the page still shows its French markup.
  if (loaded) $('status').removeAttribute('lang');
  else $('status').lang = shownLang();
  if (ok && !loaded) load();
}

function dirWord(v) {
  return v === 'inbound' ? t('opt_inbound') : v === 'outbound' ? t('opt_outbound') : String(v || '');
}

function stateWord(v) {
  return v === 'ringing' ? t('opt_ringing') : v === 'answered' ? t('opt_answered') : String(v || '');
}

function actionsRun(c) {
  return Array.isArray(c.actions) ? c.actions : [];
}

// One action's outcome as a line: its name, then what happened and why.
function outcomeNodes(a) {
  const word = a.result === 'ran' ? [t('r_ran')].concat(a.target ? [' — ', isolated(a.target)] : [])
    : a.result === 'failed' ? [t('r_failed')].concat(a.err ? [' — ', isolated(a.err)] : [])
      : fillNodes(t('r_unknown'), { type: isolated(a.type) });
  return fillNodes(t('with_reason'), { what: isolated(a.action), why: word });
}

function resultLines(c) {
  if (c.outcome === 'rejected') return [{ nodes: fillNodes(t('r_rejected'), { origin: isolated(c.origin) }), bad: true }];
  const run = actionsRun(c);
  if (run.length === 0) return [{ nodes: [t('r_none')], bad: false }];
  return run.map((a) => ({ nodes: outcomeNodes(a), bad: a.result !== 'ran' }));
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
  const cell = (key, content) => {
    const td = document.createElement('td');
    td.setAttribute('role', 'cell');
    td.setAttribute('data-label', withReason(t(key), ''));
    td.append(...content);
    tr.append(td);
  };
  const time = [localTime(c.time)];
  if (c.source === 'test') {
    const tag = document.createElement('span');
    tag.className = 'tag';
    tag.textContent = t('tag_test');
    time.push(' ', tag);
  }
  cell('c_time', time);
  cell('c_number', [isolated(c.number)]);
  cell('c_name', [isolated(c.name)]);
  // A direction or state the page has no word for is a text of the call like any other.
  const known = (v, list, word) => (list.indexOf(v) >= 0 ? word(v) : isolated(v));
  cell('c_direction', [known(c.direction, ['inbound', 'outbound'], dirWord)]);
  cell('c_state', [known(c.state, ['ringing', 'answered'], stateWord)]);
  const list = document.createElement('ul');
  for (const line of resultLines(c)) {
    const li = document.createElement('li');
    li.append(...line.nodes);
    if (line.bad) li.className = c.outcome === 'rejected' ? 'rejected' : 'failed';
    list.append(li);
  }
  cell('c_result', [list]);
  return tr;
}

function renderCalls() {
  const list = calls || [];
  $('calls-empty').hidden = list.length > 0;
  $('calls').hidden = list.length === 0;
  $('calls').querySelector('tbody').replaceChildren(...list.map(callRow));
}

// Shows a reply of the record when it differs from the one shown, and announces the entries that
// arrived since (not those present when the page opened).
function showCalls(text) {
  if (text === callsText) return;
  let list;
  try { list = JSON.parse(text).calls; } catch (e) { return; }
  if (!Array.isArray(list)) list = [];
  const key = (c) => JSON.stringify(c);
  let fresh = [];
  if (calls !== null) {
    const newest = calls.length ? key(calls[0]) : null;
    const at = list.findIndex((c) => key(c) === newest);
    fresh = list.slice(0, at < 0 ? list.length : at).slice(0, 3);
  }
  calls = list;
  callsText = text;
  renderCalls();
  if (fresh.length) {
    $('calls-live').replaceChildren(...fresh.flatMap((c, i) => (i ? [' '] : []).concat(fillNodes(t('new_call'), {
      number: isolated(c.number), name: isolated(c.name),
      result: resultLines(c).flatMap((l, j) => (j ? [' ; '] : []).concat(l.nodes)),
    }))));
  }
}

function callsRequest() {
  return api('/api/calls');
}

// A key that the connector refused is not tried again by the poll (each refusal is a line in the
// connector's log) until another key is given.
let refusedKey = null;

async function poll() {
  const key = apiKey.value;
  if (key !== '' && key !== refusedKey) {
    try {
      const r = await callsRequest();
      const text = await r.text();
      setReachable(true);
      if (r.status === 401) refusedKey = key;
      if (r.ok) showCalls(text);
    } catch (e) {
      setReachable(false);
    }
  }
  setTimeout(poll, POLL_MS);
}
