// The page's rules (rules.js) against rules_cases.json, the table that the connector's tests of the
// same rules read: what a card's preview shows is what the connector runs. Then the checks before a
// save, by the table of action types (types.js), and that table's own consistency.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const rules = createRequire(import.meta.url)('./rules.js');
const types = createRequire(import.meta.url)('./types.js');
const { I18N } = createRequire(import.meta.url)('./texts.js');
const cases = JSON.parse(readFileSync(new URL('../../../testdata/rules_cases.json', import.meta.url), 'utf8'));

const json = (v) => JSON.stringify(v);

describe('page rules against the shared cases', () => {
  it('e164: a number in international form with a default country setting', () => {
    for (const c of cases.e164) {
      assert.equal(rules.toE164(c.number, rules.defaultCountry(c.country)), c.want,
        `number ${json(c.number)} with country ${json(c.country)}`);
    }
  });

  it('url_encoded: a value percent-encoded for a URL', () => {
    for (const c of cases.url_encoded) assert.equal(rules.urlEncode(c.value), c.want, json(c.value));
  });

  it('expand: the call\'s values put into a template', () => {
    for (const c of cases.expand) {
      const call = { number: c.number, name: c.name };
      assert.equal(rules.expand(c.template, call, rules.defaultCountry(c.country), c.url), c.want,
        `${json(c.template)} (url ${c.url}) with ${json(c.number)}, ${json(c.name)}, country ${json(c.country)}`);
    }
  });

  it('command_line: the Windows command line of a program and its arguments', () => {
    for (const c of cases.command_line) {
      assert.equal(rules.commandLine(c.program, c.args), c.want, json([c.program, ...c.args]));
    }
  });

  it('args_split: the page\'s line of arguments read as a list', () => {
    for (const c of cases.args_split) assert.deepEqual(rules.parseArgs(c.line), c.want, json(c.line));
  });

  it('args_join: a list written as a line that reads back as the same list', () => {
    for (const c of cases.args_join) {
      assert.equal(rules.formatArgs(c.args), c.want, json(c.args));
      assert.deepEqual(rules.parseArgs(c.want), c.args, json(c.want));
    }
  });
});

// The page's own checks before a save, with no counterpart in the connector: each case gives the
// problems found as "level code field [detail]".
describe('checks before a save', () => {
  const listed = (problems) => problems.map((p) => [p.level, p.code, p.field].concat(p.detail === undefined ? [] : [p.detail]).join(' '));

  it('default country: empty, or one to three digits after an optional "+"', () => {
    const table = [
      ['', []], [' \t', []], ['33', []], ['+33', []], [' 1 ', []], ['+998', []], ['\u00a032', []],
      ['0033', ['error country country 0033']],
      ['abc', ['error country country abc']],
      ['++33', ['error country country ++33']],
      ['+ 33', ['error country country + 33']],
      ['+', ['error country country +']],
      ['3 3', ['error country country 3 3']],
      ['١٢', ['error country country ١٢']],
    ];
    for (const [setting, want] of table) assert.deepEqual(listed(rules.checkCountry(setting)), want, json(setting));
  });

  it('url actions: absolute with a scheme, no space in the host; other schemes and unknown placeholders warned', () => {
    const table = [
      ['https://crm.example.com/lookup?tel={e164}', []],
      ['HTTP://crm.example.com:8080/x?q={number}&n={name}', []],
      ['https://user:pass word@crm.example.com/', []],
      ['https://crm.example.com/a b', []],
      ['', ['error empty_url url']],
      [' \t ', ['error empty_url url']],
      ['crm.example.com/lookup?tel={e164}', ['error url_relative url']],
      ['/lookup?tel={e164}', ['error url_relative url']],
      ['C:\\CRM\\card.html', ['error url_relative url']],
      ['{number}', ['error url_relative url']],
      ['https:crm.example.com', ['error url_relative url']],
      ['https://', ['error url_relative url']],
      ['https:///path', ['error url_relative url']],
      [' https://crm.example.com/', ['error url_relative url']],
      ['https://crm example.com/x', ['error url_host_space url crm example.com']],
      ['http://crm.example.com\t/', ['error url_host_space url crm.example.com\t']],
      ['htps://crm.example.com/', ['warning url_scheme url htps']],
      ['tel:{e164}', ['warning url_scheme url tel']],
      ['https://crm.example.com/?n={numero}&m={numero}&x={Name}', ['warning placeholder url {numero}', 'warning placeholder url {Name}']],
      ['https://crm.example.com/?json={"a":1}&x={ e164 }', []],
    ];
    for (const [url, want] of table) {
      assert.deepEqual(listed(types.checkAction({ type: 'url', url })), want, json(url));
    }
  });

  it('exec actions: a program path and closed quotes; unknown placeholders warned in each field', () => {
    const table = [
      [{ path: 'C:\\CRM\\crm.exe', dir: '' }, 'AppelDe={number} "{name}"', []],
      [{ path: '/bin/true' }, '"a ""quoted"" word" ""', []],
      [{ path: '' }, '', ['error empty_path path']],
      [{ path: '  ' }, 'x', ['error empty_path path']],
      [{ path: '/bin/echo' }, '"unclosed {number}', ['error args_quote args']],
      [{ path: '/bin/echo' }, 'a""b "', ['error args_quote args']],
      [{ path: '' }, '"', ['error empty_path path', 'error args_quote args']],
      [{ path: '{prog}.exe', dir: 'C:\\{dossier}' }, '{numero} {numero} -x {e164}',
        ['warning placeholder path {prog}', 'warning placeholder dir {dossier}', 'warning placeholder args {numero}']],
    ];
    for (const [action, line, want] of table) {
      assert.deepEqual(listed(types.checkAction({ type: 'exec', ...action }, { args: line })), want, json([action, line]));
    }
    // Without a typed line the list is checked as the line that would show it.
    assert.deepEqual(listed(types.checkAction({ type: 'exec', path: '/bin/echo', args: ['a"b', '{x}'] })), ['warning placeholder args {x}']);
  });

  it('finds nothing to say of an action of a type the page does not know', () => {
    for (const type of ['ftp', '', undefined, 'EXEC']) {
      assert.deepEqual(types.checkAction({ type, path: '', url: '' }, { args: '"' }), [], json(type));
    }
  });
});

// A type is one row of the table; a row that misses a part would break its cards, their checks or
// the file's import and export.
describe('the table of action types', () => {
  const texts = (key) => key in I18N.fr && key in I18N.en;

  it('gives each type a name, its texts, and each field once on its card', () => {
    const names = types.ACTION_TYPES.map((row) => row.type);
    assert.equal(new Set(names).size, names.length, json(names));
    for (const row of types.ACTION_TYPES) {
      assert.ok(typeof row.type === 'string' && /^[a-z]+$/.test(row.type), json(row.type));
      for (const key of [row.label, row.previewLabel]) assert.ok(texts(key), `${row.type}: no text ${key}`);
      const fields = row.fields.map((f) => f.name).sort();
      assert.deepEqual(row.rows.flat().sort(), fields, `${row.type}: its card's lines hold its fields`);
      for (const f of row.fields) {
        for (const key of [f.label, f.title, f.placeholderKey, f.hint].filter(Boolean)) {
          assert.ok(texts(key), `${row.type}.${f.name}: no text ${key}`);
        }
        assert.ok(!['name', 'type', 'states', 'directions'].includes(f.name), `${row.type}.${f.name} is a member of every action`);
      }
      for (const fn of ['target', 'preview', 'check']) assert.equal(typeof row[fn], 'function', `${row.type}.${fn}`);
    }
  });

  it('lists the members of a configuration file\'s action in the file\'s order, each once', () => {
    assert.deepEqual(types.ACTION_FIELDS.map((f) => (f.list ? `${f.name}[]` : f.name)),
      ['name', 'type', 'states[]', 'directions[]', 'path', 'args[]', 'dir', 'url']);
  });

  it('previews what the connector would run, from the same rules', () => {
    const call = { number: '06 12', name: 'Zoé' };
    const exec = { type: 'exec', path: 'C:\\CRM\\crm.exe', dir: '', args: ['{e164}', 'de {name}'] };
    assert.equal(types.actionType('exec').preview(exec, call, '33'), 'C:\\CRM\\crm.exe +33612 "de Zoé"');
    assert.equal(types.actionType('exec').target(exec), exec.path);
    const url = { type: 'url', url: 'https://crm.example.com/?n={name}&t={e164}' };
    assert.equal(types.actionType('url').preview(url, call, ''), 'https://crm.example.com/?n=Zo%C3%A9&t=0612');
    // Every text of an action is a template of the preview; a type the page does not know shows as a URL action.
    assert.deepEqual(types.templates(exec), ['C:\\CRM\\crm.exe', '{e164}', 'de {name}', '']);
    assert.equal(types.shownType('ftp'), types.actionType('url'));
    assert.equal(types.actionType('ftp'), null);
  });
});
