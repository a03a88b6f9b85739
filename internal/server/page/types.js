// The types of action, one row each: what an action of the type holds beyond what every action
// holds (name, type, states, directions), how its card shows it, what the test call's preview
// shows and what is checked before a save. The cards, the checks, the export and import of the
// file and the saved settings all read this table: a new type is a new row. Node loads this file
// too, for the tests of the checks.
'use strict';

const { expand, commandLine, checkExec, checkOpenURL } = require('./rules.js');

// Each row:
//   type, label: the type's name in the configuration and the text key of its choice on a card;
//   fields: its members, in the order of the configuration file: name, the text keys of its label
//     on the card and of its name in a problem's line (title), list when it is a list of texts
//     (shown as one line of arguments, see rules.js), what the input shows when empty (placeholder
//     as it is, or placeholderKey, a text key) and the text key of a hint shown under it;
//   rows: the fields on the card, a line of fields each (also the order in which a card gives
//     them back);
//   target: what it starts or opens, as written (the folded card's second line);
//   preview, previewLabel: what it would start or open for the test call, and its text key;
//   check: its problems (see rules.js), given the lines of arguments as typed, by field.
const ACTION_TYPES = [
  {
    type: 'exec',
    label: 'type_exec',
    fields: [
      { name: 'path', label: 'exec_path', title: 'fld_path', placeholder: 'C:\\CallerID\\CallerID.exe' },
      { name: 'args', label: 'exec_args', title: 'fld_args', list: true, placeholderKey: 'ph_args', hint: 'args_hint' },
      { name: 'dir', label: 'exec_dir', title: 'fld_dir', placeholder: 'C:\\CallerID' },
    ],
    rows: [['path', 'dir'], ['args']],
    target: (a) => a.path,
    previewLabel: 'preview_cmd',
    preview: (a, call, country) =>
      commandLine(expand(a.path, call, country, false), a.args.map((s) => expand(s, call, country, false))),
    check: (a, lines) => checkExec(a, lines.args),
  },
  {
    type: 'url',
    label: 'type_url',
    fields: [
      { name: 'url', label: 'url_label', title: 'fld_url', placeholder: 'https://crm.example.com/lookup?tel={e164}' },
    ],
    rows: [['url']],
    target: (a) => a.url,
    previewLabel: 'preview_url',
    preview: (a, call, country) => expand(a.url, call, country, true),
    check: (a) => checkOpenURL(a),
  },
];

// A new action is of the first type.
const NEW_TYPE = ACTION_TYPES[0];
// An action of a type that the page does not know (or of none) shows on its card as a URL action,
// and is saved as one.
const SHOWN_FOR_UNKNOWN = ACTION_TYPES.find((row) => row.type === 'url');

// The row of a type that the page knows, or null.
function actionType(type) {
  return ACTION_TYPES.find((row) => row.type === type) || null;
}

// The row that a card shows for an action of this type.
function shownType(type) {
  return actionType(type) || SHOWN_FOR_UNKNOWN;
}

// The members of every action, then those of each type, each once: all that a configuration file's
// action may hold, in the file's order.
const ACTION_FIELDS = [
  { name: 'name' }, { name: 'type' }, { name: 'states', list: true }, { name: 'directions', list: true },
  ...ACTION_TYPES.flatMap((row) => row.fields),
].filter((f, i, all) => all.findIndex((g) => g.name === f.name) === i);

// The texts of an action, as collected from its card, in which placeholders are expanded.
function templates(a) {
  return shownType(a.type).fields.flatMap((f) => (f.list ? a[f.name] : [a[f.name]]));
}

// The problems of an action as the page holds it (see rules.js), given its lines of arguments as
// typed, by field; none for a type that the page does not know.
function checkAction(a, lines = {}) {
  const row = actionType(a.type);
  return row ? row.check(a, lines) : [];
}

module.exports = { ACTION_TYPES, NEW_TYPE, ACTION_FIELDS, actionType, shownType, templates, checkAction };
