// What the page tells a technician while editing: the warning on {e164} without a country code,
// what an empty trigger group means, a live preview of what each action would start for the test
// call, and default texts in the chosen language.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { card, makeRecorder, pageFixture, storedLanguage, waitLoaded } from './harness.mjs';

describe('hints', () => {
  const fixture = pageFixture();
  const pageWith = fixture.pageWith;

  const warned = (page) => page.locator('#actions .action .warn').evaluateAll((l) => l.map((w) => !w.hidden));

  it('warns on every action using {e164} while the country code is empty', async () => {
    const page = await pageWith({ actions: [
      { name: 'e164 in url', type: 'url', url: 'https://crm.example/?t={e164}' },
      { name: 'plain', type: 'exec', path: '/bin/true', args: ['{number}'] },
      { name: 'e164 in args', type: 'exec', path: '/bin/true', args: ['--tel={e164}'] },
      { name: 'e164 in a url that exec ignores', type: 'exec', path: '/bin/true', url: 'https://x.example/{e164}' },
    ] });
    assert.deepEqual(await warned(page), [true, false, true, false]);
    assert.equal(await card(page, 0).locator('.warn').textContent(),
      "Cette action utilise {e164} mais l'indicatif pays par défaut est vide : les numéros nationaux y resteront sans indicatif.");
    // The country field has a label and a description, and no placeholder that looks like a value.
    assert.equal(await page.getAttribute('#country', 'placeholder'), null);
    assert.match(await page.locator('#country').evaluate((i) => i.labels[0].textContent + ' / ' +
      document.getElementById(i.getAttribute('aria-describedby')).textContent), /^Indicatif pays.*\/ Laisser vide/);

    await page.fill('#country', '33');
    assert.deepEqual(await warned(page), [false, false, false, false]);
    await page.fill('#country', ' + ');
    assert.deepEqual(await warned(page), [true, false, true, false]);
    // Typed into another action, the token brings the warning at once.
    await card(page, 1).locator('[data-f="path"]').fill('/opt/{e164}/x');
    assert.deepEqual(await warned(page), [true, true, true, false]);
  });

  it('says under the trigger groups that no box ticked means every value', async () => {
    const page = await pageWith({ actions: [{ name: 'a', type: 'exec', path: '/bin/true' }] });
    const hint = card(page, 0).locator('fieldset + fieldset').locator('xpath=../following-sibling::p[1]');
    assert.equal(await hint.textContent(), "Aucune case cochée dans un groupe : l'action vaut pour toutes ses valeurs.");
    assert.equal(await hint.isVisible(), true);
  });

  it('previews the command line or URL the test call would produce, as the connector starts it', async () => {
    const recorder = await makeRecorder(fixture.connector.dir);
    const page = await pageWith({ default_country: '33', actions: [
      { name: 'rec', type: 'exec', path: recorder.program,
        args: ['/file', 'C:\\Program Files\\CRM\\x.txt', '', 'say "hi"', '{name}', 'C:\\a b\\', '{e164}'] },
      { name: 'web', type: 'url', url: 'https://crm.example/?tel={e164}&n={name}&raw={number}' },
      { name: 'answered only', type: 'url', states: ['answered'], url: '' },
    ] });
    const preview = (i) => card(page, i).locator('.preview').evaluate((p) => ({
      label: p.querySelector('.pv-label').textContent, line: p.querySelector('.pv').textContent,
      note: p.querySelector('.pv-note').textContent,
    }));
    const cases = [
      { number: '06 12 34 56 78', name: 'Zoé O\'Brien Jr', country: '33',
        cmd: `${recorder.program} /file "C:\\Program Files\\CRM\\x.txt" "" "say \\"hi\\"" "Zoé O'Brien Jr" "C:\\a b\\\\" +33612345678`,
        url: 'https://crm.example/?tel=%2B33612345678&n=Zo%C3%A9%20O%27Brien%20Jr&raw=06%2012%2034%2056%2078' },
      { number: '0041 22 (0)1', name: '', country: '', cmd: `${recorder.program} /file "C:\\Program Files\\CRM\\x.txt" "" "say \\"hi\\"" "" "C:\\a b\\\\" +412201`,
        url: 'https://crm.example/?tel=%2B412201&n=&raw=0041%2022%20%280%291' },
      { number: '0612', name: 'a&b=c/d~e.f_g-h', country: '', cmd: `${recorder.program} /file "C:\\Program Files\\CRM\\x.txt" "" "say \\"hi\\"" a&b=c/d~e.f_g-h "C:\\a b\\\\" 0612`,
        url: 'https://crm.example/?tel=0612&n=a%26b%3Dc%2Fd~e.f_g-h&raw=0612' },
    ];
    for (const c of cases) {
      await page.fill('#t-number', c.number);
      await page.fill('#t-name', c.name);
      await page.fill('#country', c.country);
      assert.deepEqual(await preview(0), { label: "Ligne de commande pour l'appel de test :", line: c.cmd, note: '' }, c.number);
      assert.deepEqual(await preview(1), { label: "URL pour l'appel de test :", line: c.url, note: '' }, c.number);
    }
    assert.deepEqual(await preview(2), { label: "URL pour l'appel de test :", line: '',
      note: "L'appel de test ne déclenche pas cette action (état ou sens non coché)." });
    // That the action will fail is the card's problem, shown whatever the test call.
    assert.equal(await card(page, 2).locator('.problems').textContent(), "Erreur — URL : manquante : l'action échouera.");
    await page.selectOption('#t-state', 'answered');
    assert.equal((await preview(2)).note, '');

    // The preview follows unsaved edits of the card itself.
    await card(page, 1).locator('[data-f="url"]').fill('https://x.example/{name}');
    assert.equal((await preview(1)).line, 'https://x.example/a%26b%3Dc%2Fd~e.f_g-h');

    // And the program started for that call receives exactly the previewed arguments.
    await page.fill('#t-name', 'Zoé O\'Brien Jr');
    await page.fill('#t-number', '0612345678');
    await page.fill('#country', '33');
    await page.selectOption('#t-state', 'ringing');
    await page.click('#test');
    const [run] = await recorder.waitForRuns(1);
    assert.deepEqual(run, ['/file', 'C:\\Program Files\\CRM\\x.txt', '', 'say "hi"', 'Zoé O\'Brien Jr', 'C:\\a b\\', '+33612345678']);
  });

  it('gives every default text in the chosen language', async () => {
    const page = await pageWith({ actions: [{ name: 'a', type: 'exec', path: '/bin/true' }] }, storedLanguage('en'));
    const defaults = () => page.evaluate(() => ({
      sample: document.getElementById('t-name').value,
      args: document.querySelector('#actions [data-f="args"]').placeholder,
    }));
    assert.deepEqual(await defaults(), { sample: 'Test User', args: 'CallFrom={number}' });
    await page.click('#add');
    assert.equal(await card(page, 1).locator('[data-f="name"]').inputValue(), 'New action');

    await page.selectOption('#lang', 'fr');
    assert.deepEqual(await defaults(), { sample: 'Utilisateur Test', args: 'AppelDe={number}' });
    // A name typed by the user is the user's, whatever the language.
    await page.fill('#t-name', 'Jeanne');
    await page.selectOption('#lang', 'en');
    assert.equal((await defaults()).sample, 'Jeanne');
    await page.reload();
    await waitLoaded(page);
    assert.equal((await defaults()).sample, 'Test User');
  });
});
