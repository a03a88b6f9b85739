// Saving and simulating a call through a real connector: a simulated call runs what is saved, not
// what is being edited; a save that fails leaves the edits in place for another try.
import assert from 'node:assert/strict';
import { mkdir, readFile, rm, rmdir } from 'node:fs/promises';
import { describe, it } from 'node:test';
import {
  card, clickForToast, makeRecorder, openPage, pageFixture, saveAndCapture, simulate, unfold, waitToast,
} from './harness.mjs';

describe('save and simulated call', () => {
  // Each test starts a connector of its own, as it needs it.
  const fixture = pageFixture(null);

  it('runs the saved actions, not the edited ones, with the values of the test form', async () => {
    const connector = await fixture.startConnector({});
    const recorder = await makeRecorder(connector.dir);
    const saved = { name: 'rec', type: 'exec', directions: ['inbound'], path: recorder.program, args: ['saved', '{number}', '{name}'] };
    const r = await connector.api('/api/config', { method: 'POST', body: JSON.stringify({ actions: [saved] }) });
    assert.equal(r.status, 200);

    const page = await fixture.pageWith(null, null, { connector });
    await card(page, 0).locator('[data-f="args"]').fill('edited {number} {name}');
    await card(page, 0).locator('input[data-c="directions"][value="inbound"]').uncheck();
    await card(page, 0).locator('input[data-c="directions"][value="outbound"]').check();

    assert.equal(await simulate(page), "Appel simulé : 1 action lancée. Les modifications non enregistrées ne sont pas utilisées tant qu'elles ne sont pas enregistrées.");
    assert.deepEqual(await recorder.waitForRuns(1), [['saved', '0612345678', 'Utilisateur Test']]);

    await saveAndCapture(page);
    await page.fill('#t-number', '0499 12 34 56');
    await page.fill('#t-name', 'Zoé "Z" <Zed>');
    await page.selectOption('#t-direction', 'outbound');
    await page.selectOption('#t-state', 'answered');
    await page.click('#test');
    const runs = await recorder.waitForRuns(2);
    assert.deepEqual(runs[1], ['edited', '0499 12 34 56', 'Zoé "Z" <Zed>']);
  });

  it('keeps the edits and says so when a save fails, then saves and re-renders', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'old', type: 'exec', path: '/bin/true' }] });
    const page = await fixture.pageWith(null, null, { connector });
    await page.click('#add');
    // A new card is saved only once it has a program.
    await card(page, 1).locator('[data-f="path"]').fill('/bin/true');
    await card(page, 0).locator('[data-f="name"]').fill('new name');
    await card(page, 0).locator('[data-f="args"]').fill('  a    b ');

    // The tests run as root, so permissions cannot stop the write: a folder in the file's place can.
    await rm(connector.configPath);
    await mkdir(connector.configPath);
    // The message says why by the reply's code, and carries the connector's own reason as its title.
    const [reply] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config' && r.request().method() === 'POST'),
      page.click('#save'),
    ]);
    assert.equal(reply.status(), 500);
    assert.equal(reply.headers()['x-error-code'], 'save_failed');
    const why = (await reply.text()).trim();
    assert.notEqual(why, '');
    await waitToast(page, "Erreur d'enregistrement : le fichier de configuration n'a pas pu être écrit");
    assert.equal(await page.getAttribute('#toast', 'title'), `Texte du connecteur : ${why}`);
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'new name');
    assert.equal(await card(page, 0).locator('[data-f="args"]').inputValue(), '  a    b ');
    assert.equal(await page.locator('#actions .action').count(), 2);

    await rmdir(connector.configPath);
    const sent = await saveAndCapture(page);
    assert.deepEqual(sent.actions[0].args, ['a', 'b']);
    // Rebuilt from the reply: the arguments come back joined by single spaces.
    assert.equal(await card(page, 0).locator('[data-f="args"]').inputValue(), 'a b');
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'new name');
    const file = JSON.parse(await readFile(connector.configPath, 'utf8'));
    assert.deepEqual(file.actions.map((a) => a.name), ['new name', 'Nouvelle action']);
  });

  it('refuses a save made on a configuration saved since from another page, keeping its edits until reloaded', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'shared', type: 'url', url: 'https://x.example/' }] });
    const open = async () => {
      const page = await openPage(await fixture.newContext(), connector.base);
      await unfold(page);
      return page;
    };
    const [first, second] = [await open(), await open()];
    const name = (page) => card(page, 0).locator('[data-f="name"]');
    await name(first).fill('from the first page');
    await saveAndCapture(first);

    await name(second).fill('from the second page');
    await second.fill('#country', '41');
    const offer = second.locator('#conflict');
    for (let attempt = 0; attempt < 2; attempt++) {
      const [reply] = await Promise.all([
        second.waitForResponse((r) => new URL(r.url()).pathname === '/api/config' && r.request().method() === 'POST'),
        second.click('#save'),
      ]);
      assert.equal(reply.status(), 412);
      await offer.waitFor();
      assert.equal((await connector.config()).actions[0].name, 'from the first page');
      assert.equal(await name(second).inputValue(), 'from the second page');
      assert.equal(await second.inputValue('#country'), '41');
      assert.equal(await second.isVisible('#dirty'), true);
    }
    const words = async () => (await offer.textContent()).replace(/\s+/g, ' ').trim();
    assert.match(await words(), /^Rien n'a été enregistré : la configuration a été modifiée ailleurs.*Recharger la configuration enregistrée$/);
    await second.selectOption('#lang', 'en');
    assert.match(await words(), /^Nothing was saved: the configuration was changed elsewhere.*Reload the saved configuration$/);
    assert.equal(await name(second).inputValue(), 'from the second page');

    await second.click('#reload');
    await offer.waitFor({ state: 'hidden' });
    assert.equal(await name(second).inputValue(), 'from the first page');
    assert.equal(await second.inputValue('#country'), '');
    assert.equal(await second.isVisible('#dirty'), false);
    // Reloaded, the page saves again; now the first page's save is the stale one.
    await name(second).fill('from the second page, again');
    await saveAndCapture(second, 'Configuration saved');
    await name(first).fill('stale');
    await first.click('#save');
    await first.locator('#conflict').waitFor();
    assert.equal((await connector.config()).actions[0].name, 'from the second page, again');
  });

  it('reports a refused save or simulated call in the chosen language', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'keep', type: 'url', url: 'https://x.example/' }] });
    const page = await fixture.pageWith(null, null, { connector });
    await page.selectOption('#lang', 'en');
    await card(page, 0).locator('[data-f="name"]').fill('edited');
    // A body the connector cannot read is answered 400; stand in for it on the way out.
    await page.route('**/api/*', (route) => route.fulfill({
      status: 400, contentType: 'text/plain', headers: { 'X-Error-Code': 'bad_json' }, body: 'unexpected EOF\n',
    }));
    await clickForToast(page, '#save', 'Save error: the connector could not read the request (invalid JSON)');
    assert.equal(await page.getAttribute('#toast', 'title'), "The connector's text: unexpected EOF");
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'edited');
    assert.equal(await simulate(page), 'Error: the connector could not read the request (invalid JSON)');
    // A real refusal: the key changed under the page (the connector got another secret). Changed
    // and clicked in one go, so that no poll is refused first and makes the page read-only.
    // Only the save carries the key that is no longer the connector's.
    await page.unroute('**/api/*');
    await page.route('**/api/config', (route) => (route.request().method() === 'POST'
      ? route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer not-the-key' } })
      : route.continue()));
    await clickForToast(page, '#save', 'Save error: key refused by the connector');
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'edited');
    assert.equal(await page.isDisabled('#save'), true);
    assert.equal((await connector.config()).actions[0].name, 'keep');
  });

  it('tells an error reply by its code, and shows the connector\'s text as it came without a code it knows', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'keep', type: 'url', url: 'https://x.example/' }] });
    const page = await fixture.pageWith(null, null, { connector });
    await card(page, 0).locator('[data-f="name"]').fill('edited');
    const original = (text) => `Texte du connecteur : ${text}`;
    const cases = [
      { code: 'bad_json', status: 400, body: 'invalid character \'x\'\n',
        says: 'le connecteur n\'a pas pu lire la demande (JSON invalide)', title: original("invalid character 'x'") },
      { code: 'config_denied', status: 500, body: 'open "/home/ann/config.json": permission denied',
        says: 'le fichier de configuration n\'a pas pu être écrit : accès refusé', title: original('open "/home/ann/config.json": permission denied') },
      { code: 'too_large', status: 400, body: 'body too large', says: 'la demande est trop grande pour le connecteur', title: original('body too large') },
      // Without a text, the status stands for it.
      { code: 'internal', status: 500, body: '', says: 'erreur interne du connecteur', title: original('500') },
      { code: null, status: 400, body: 'unexpected EOF\n', says: 'unexpected EOF', title: null },
      { code: 'what_is_new', status: 500, body: 'a reason of tomorrow', says: 'a reason of tomorrow', title: null },
      // A code is a name, never a text key of the page.
      { code: 'e_json', status: 400, body: 'x', says: 'x', title: null },
      { code: 'toString', status: 400, body: 'y', says: 'y', title: null },
    ];
    for (const c of cases) {
      await page.unroute('**/api/*');
      await page.route('**/api/*', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: c.status, contentType: 'text/plain', headers: c.code ? { 'X-Error-Code': c.code } : {}, body: c.body })
        : route.continue()));
      await clickForToast(page, '#save', `Erreur d'enregistrement : ${c.says}`);
      assert.equal(await page.getAttribute('#toast', 'title'), c.title, JSON.stringify(c));
      assert.equal(await simulate(page), `Erreur : ${c.says}`, JSON.stringify(c));
      assert.equal(await page.getAttribute('#test-result', 'title'), c.title, JSON.stringify(c));
    }
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'edited');
    assert.equal((await connector.config()).actions[0].name, 'keep');
  });
});
