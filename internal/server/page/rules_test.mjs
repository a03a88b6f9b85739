// The page's rules (rules.js) against rules_cases.json, the table that the connector's tests of the
// same rules read: what a card's preview shows is what the connector runs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';

const rules = createRequire(import.meta.url)('./rules.js');
const cases = JSON.parse(readFileSync(new URL('./rules_cases.json', import.meta.url), 'utf8'));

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
