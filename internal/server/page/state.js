// What the page knows and shows, in one place: the chosen language, the API's key, the actions in
// the cards, what the connector holds and what it said last. Only the functions of this file change
// it; the other files read it through `state`, whose members cannot be assigned.
'use strict';

const LANG_KEY = 'rgwd.lang';

// Browser storage can be refused (blocked cookies, an opaque origin): reading then counts as
// nothing stored and writing is dropped, so the language only lasts for this visit.
const store = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* this visit only */ }
  }
};

const current = {
  lang: store.get(LANG_KEY) || 'fr',
  // The API's key, as given last (see connector.js), and the last one that the connector refused.
  key: '',
  refusedKey: null,
  // The actions that the cards are built from.
  actions: [],
  // What the connector holds: the number of saved actions and the form of the page as it stood
  // right after the last load or save, against which unsaved edits are told apart.
  savedCount: null,
  baseline: null,
  // The last deleted action and where it stood ({ action, index }), until it is restored or the
  // list is replaced.
  removed: null,
  // The tag of the configuration that the cards were loaded from, sent back with a save so that
  // the connector refuses it when the configuration changed elsewhere meanwhile.
  etag: null,
  // Without a key that the connector takes, nothing can be changed: the controls are disabled and
  // what they hold stays as it is.
  readOnly: false,
  // Whether a configuration has been shown yet, and whether the connector answered last time.
  loaded: false,
  reachable: true,
  // The record of recent calls as last shown (a list, and the reply's text it came from), and the
  // connector's account of itself as last shown (the reply's text).
  calls: null,
  callsText: null,
  statusText: null,
};

const state = Object.freeze(Object.defineProperties({}, Object.fromEntries(Object.keys(current).map((name) =>
  [name, { get: () => current[name], enumerable: true }]))));

// The language lasts beyond this visit when the browser lets the page store it.
function setLanguage(lang) {
  current.lang = lang;
  store.set(LANG_KEY, lang);
}

function setKey(key) {
  current.key = key;
}

function refuseKey(key) {
  current.refusedKey = key;
}

function setActions(actions) {
  current.actions = actions;
}

// The connector holds count actions, and the page's form as it stands now is form.
function markSaved(count, form) {
  current.savedCount = count;
  current.baseline = form;
}

function setRemoved(removed) {
  current.removed = removed;
}

function setTag(etag) {
  current.etag = etag;
}

function setReadOnly(on) {
  current.readOnly = on;
}

function markLoaded() {
  current.loaded = true;
}

function setReachable(ok) {
  current.reachable = ok;
}

function setCalls(list, text) {
  current.calls = list;
  current.callsText = text;
}

function setStatusText(text) {
  current.statusText = text;
}

module.exports = {
  state, setLanguage, setKey, refuseKey, setActions, markSaved, setRemoved, setTag, setReadOnly, markLoaded,
  setReachable, setCalls, setStatusText,
};
