// Carrying a setup to another desk: the page exports what it shows as a config.json file and
// imports one as unsaved edits, never touching the connector's own members (listen address, key,
// allowed origins), and refuses a file that is not a configuration with a reason.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import { card, openPage, pageFixture, saveAndCapture, unfold } from './harness.mjs';

const desk = {
  default_country: '41',
  allowed_origins: ['https://phone.example'],
  actions: [
    { name: 'Fiche <client> & co', type: 'exec', states: ['ringing'], directions: ['inbound'],
      path: 'C:\\Program Files\\CRM\\crm.exe', args: ['/file', 'C:\\Program Files\\CRM\\x.txt', '', 'say "hi"'], dir: 'C:\\CRM' },
    { name: 'CRM web', type: 'url', states: ['answered'], url: 'https://crm.example.com/lookup?tel={e164}&src=rw' },
    { name: 'bare', type: 'exec', path: '/bin/true' },
  ],
};

// The file the connector writes for this configuration, less its own members: two-space
// indentation, empty members left out, "<", ">" and "&" escaped, no final line break.
const expectedFile = [
  '{',
  '  "default_country": "41",',
  '  "actions": [',
  '    {',
  '      "name": "Fiche \\u003cclient\\u003e \\u0026 co",',
  '      "type": "exec",',
  '      "states": [',
  '        "ringing"',
  '      ],',
  '      "directions": [',
  '        "inbound"',
  '      ],',
  '      "path": "C:\\\\Program Files\\\\CRM\\\\crm.exe",',
  '      "args": [',
  '        "/file",',
  '        "C:\\\\Program Files\\\\CRM\\\\x.txt",',
  '        "",',
  '        "say \\"hi\\""',
  '      ],',
  '      "dir": "C:\\\\CRM"',
  '    },',
  '    {',
  '      "name": "CRM web",',
  '      "type": "url",',
  '      "states": [',
  '        "answered"',
  '      ],',
  '      "url": "https://crm.example.com/lookup?tel={e164}\\u0026src=rw"',
  '    },',
  '    {',
  '      "name": "bare",',
  '      "type": "exec",',
  '      "path": "/bin/true"',
  '    }',
  '  ]',
  '}',
].join('\n');

async function exportFrom(page, dir) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  assert.equal(download.suggestedFilename(), 'config.json');
  const file = path.join(dir, `export-${Date.now()}.json`);
  await download.saveAs(file);
  return file;
}

// Imports through the button from the keyboard, as a technician without a mouse would.
// Playwright catches file choosers only while some listener waits for one; a listener that stays
// keeps that on between imports, so that no chooser slips through to the browser's own dialog.
const choosers = new WeakSet();
async function importFrom(page, file) {
  if (!choosers.has(page)) {
    choosers.add(page);
    page.on('filechooser', () => {});
  }
  await page.locator('#io-msg').evaluate((el) => { el.textContent = ''; });
  await page.focus('#import');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
  await chooser.setFiles(file);
  await page.waitForFunction(() => document.getElementById('io-msg').textContent !== '');
  return page.textContent('#io-msg');
}

describe('export and import', () => {
  // Each test starts the connectors it needs: a desk to export from, one to import into.
  const fixture = pageFixture(null);

  it('exports the file form of what is shown and imports it on another desk as unsaved edits', async () => {
    const source = await fixture.startConnector(desk);
    const target = await fixture.startConnector({ default_country: '33', actions: [{ name: 'old', type: 'url', url: 'https://old.example/' }] });
    const context = await fixture.newContext({ acceptDownloads: true });
    let page = await openPage(context, source.base);
    await unfold(page);
    const file = await exportFrom(page, source.dir);
    const text = await readFile(file, 'utf8');
    assert.equal(text, expectedFile);
    assert.ok(!text.includes((await source.config()).secret));

    // Unsaved edits are exported too: the file holds what the page shows.
    await card(page, 2).locator('[data-f="name"]').fill('bare edited');
    const edited = JSON.parse(await readFile(await exportFrom(page, source.dir), 'utf8'));
    assert.equal(edited.actions[2].name, 'bare edited');

    const before = await target.config();
    page = await openPage(context, target.base);
    await unfold(page);
    assert.equal(await importFrom(page, file), 'Fichier importé : 3 actions. Vérifiez, puis enregistrez.');
    assert.equal(await page.locator('#actions .action').count(), 3);
    assert.equal(await page.inputValue('#country'), '41');
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), desk.actions[0].name);
    // Shown as unsaved: the connector still holds its own list, the status line counts it.
    assert.equal(await page.isVisible('#dirty'), true);
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 1 action.');
    assert.deepEqual(await target.config(), before);

    const sent = await saveAndCapture(page);
    assert.deepEqual(Object.keys(sent), ['actions', 'default_country']);
    const after = await target.config();
    assert.deepEqual(after.actions, desk.actions);
    assert.equal(after.default_country, '41');
    assert.equal(after.secret, before.secret);
    assert.equal(after.listen, before.listen);
    assert.equal(after.allowed_origins, undefined);
    assert.equal(await page.isVisible('#dirty'), false);
    // "Check them, then save" no longer applies once saved.
    assert.equal(await page.textContent('#io-msg'), '');
  });

  it('refuses a file that is not a configuration, saying why, and changes nothing', async () => {
    const connector = await fixture.startConnector({ default_country: '33', actions: [{ name: 'keep', type: 'url', url: 'https://k.example/' }] });
    const cases = [
      { text: 'not json {', fr: "ce n'est pas du JSON", en: 'it is not JSON' },
      { text: '\ufeff{"actions":[]}', fr: "ce n'est pas du JSON", en: 'it is not JSON' },
      { text: '[{"name":"x"}]', fr: 'il ne contient pas un objet JSON', en: 'it does not hold a JSON object' },
      { text: 'null', fr: 'il ne contient pas un objet JSON', en: 'it does not hold a JSON object' },
      { text: '{"name":"package","version":"1.0.0"}', fr: 'il n\'a pas de membre « actions »', en: 'it has no "actions" member' },
      { text: '{"actions":{"name":"x"}}', fr: '« actions » doit être une liste d\'actions', en: '"actions" must be a list of actions' },
      { text: '{"actions":["x"]}', fr: '« actions » doit être une liste d\'actions', en: '"actions" must be a list of actions' },
      { text: '{"actions":[],"default_country":33}', fr: '« default_country » doit être un texte', en: '"default_country" must be a text' },
      { text: '{"actions":[{"name":"a"},{"name":"b","args":"x y"}]}', fr: 'action 2 : « args » doit être une liste de textes', en: 'action 2: "args" must be a list of texts' },
      { text: '{"actions":[{"name":"a","States":["ringing",1]}]}', fr: 'action 1 : « states » doit être une liste de textes', en: 'action 1: "states" must be a list of texts' },
      { text: '{"actions":[{"name":true}]}', fr: 'action 1 : « name » doit être un texte', en: 'action 1: "name" must be a text' },
    ];
    const page = await fixture.pageWith(null, null, { connector });
    const file = path.join(connector.dir, 'bad.json');
    for (const lang of ['fr', 'en']) {
      if (lang === 'en') await page.selectOption('#lang', 'en');
      for (const c of cases) {
        await writeFile(file, c.text);
        const message = await importFrom(page, file);
        const expected = lang === 'fr' ? `Ce fichier n'est pas une configuration valide : ${c.fr}.`
          : `This file is not a valid configuration: ${c.en}.`;
        assert.equal(message, expected, c.text);
        assert.deepEqual(await page.locator('#actions [data-f="name"]').evaluateAll((l) => l.map((i) => i.value)), ['keep']);
        assert.equal(await page.inputValue('#country'), '33');
        assert.equal(await page.isVisible('#dirty'), false);
      }
    }

    // Member names in another case, null members and the connector's own members are read as
    // the connector reads them; the latter are not used.
    await writeFile(file, JSON.stringify({
      listen: '0.0.0.0:1', secret: 'x', allowed_origins: ['*'], Default_Country: null,
      ACTIONS: [{ Name: 'n', TYPE: 'url', URL: 'https://u.example/', states: null, extra: 1 }],
    }));
    assert.equal(await importFrom(page, file), 'File imported: 1 action. Check them, then save.');
    const sent = await saveAndCapture(page, 'Configuration saved');
    assert.deepEqual(sent, {
      actions: [{ name: 'n', type: 'url', states: [], directions: [], url: 'https://u.example/' }],
      default_country: '',
    });
    const stored = await connector.config();
    assert.notEqual(stored.secret, 'x');
    assert.equal(stored.listen, connector.listen);
  });
});
