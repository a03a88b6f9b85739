// Checked input: what would fail or do something else than meant is shown on each card, folded or
// not, in the page's language; errors stop a save and say which card and field, warnings do not.
// The connector's API keeps taking all of it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { audit, card, pageFixture, saveAndCapture } from './harness.mjs';

// More than four actions, so that the cards open folded; every kind of problem once.
const actions = [
  { name: 'ok', type: 'url', url: 'https://crm.example/?tel={e164}' },
  { name: 'no scheme', type: 'url', url: 'crm.example/?tel={e164}' },
  { name: 'spaced host', type: 'url', url: 'https://crm example.com/x' },
  { name: 'odd scheme', type: 'url', url: 'htps://crm.example/?n={numero}' },
  { name: 'no path', type: 'exec', path: '', args: ['{number}'] },
  { name: '', type: 'url', url: '' },
  { name: 'quote', type: 'exec', path: '/bin/echo', args: ['x'] },
];

// Every card's list of problems as shown, and whether the card is folded.
function shownProblems(page) {
  return page.locator('#actions .action').evaluateAll((cards) => cards.map((c) => {
    const list = c.querySelector('.problems');
    return { folded: c.classList.contains('folded'), visible: list.offsetParent !== null,
      lines: Array.from(list.children, (li) => `${li.className}: ${li.textContent}`) };
  }));
}

describe('checked input', () => {
  const fixture = pageFixture();

  it('shows errors and warnings on folded cards, and a save with errors sends nothing and names each one', async () => {
    const { connector } = fixture;
    const page = await fixture.pageWith({ actions, default_country: '0033' });
    const got = await shownProblems(page);
    assert.ok(got.every((c) => c.folded), 'the cards open folded');
    assert.deepEqual(got.map((c) => (c.lines.length ? c.visible : true)), got.map(() => true), 'every list shows on its folded card');
    assert.deepEqual(got.map((c) => c.lines), [
      [],
      ["error: Erreur — URL : ce n'est pas une adresse complète : elle doit commencer par son schéma, par exemple https://."],
      ["error: Erreur — URL : le nom d'hôte « crm example.com » contient une espace."],
      ["warning: Attention — URL : le schéma « htps » n'est ni http ni https : l'adresse sera confiée au programme que le système associe à ce schéma, s'il y en a un.",
        'warning: Attention — URL : {numero} n\'est pas un jeton connu ({number}, {name} ou {e164}) : il restera tel quel.'],
      ["error: Erreur — Chemin du programme : manquant : l'action échouera."],
      ["error: Erreur — URL : manquante : l'action échouera."],
      [],
    ]);
    assert.deepEqual(await page.locator('#country-problems li').allTextContents(),
      ['Erreur — Indicatif pays par défaut : « 0033 » n\'est pas un indicatif pays : 1 à 3 chiffres, précédés ou non de « + » (ex. 33).']);
    assert.equal(await page.getAttribute('#country', 'aria-invalid'), 'true');

    // An unclosed quote, typed into an unfolded card.
    await card(page, 6).locator('button.fold').click();
    await card(page, 6).locator('[data-f="args"]').fill('"AppelDe={number}');
    assert.equal(await card(page, 6).locator('.problems').textContent(),
      'Erreur — Arguments : un guillemet n\'est pas refermé : tout ce qui le suit formerait un seul argument.');
    assert.equal(await card(page, 6).locator('[data-f="args"]').getAttribute('aria-invalid'), 'true');

    let posted = 0;
    page.on('request', (r) => { if (r.method() === 'POST') posted++; });
    await page.click('#save');
    await page.waitForSelector('#save-errors', { state: 'visible' });
    assert.equal(await page.locator('#save-errors').getAttribute('role'), 'alert');
    assert.equal(await page.textContent('#save-errors p'), 'Rien n\'a été enregistré : corrigez d\'abord 6 erreurs :');
    assert.deepEqual(await page.locator('#save-errors li').allTextContents(), [
      'Indicatif pays par défaut : « 0033 » n\'est pas un indicatif pays : 1 à 3 chiffres, précédés ou non de « + » (ex. 33).',
      'Action 2 « no scheme », URL : ce n\'est pas une adresse complète : elle doit commencer par son schéma, par exemple https://.',
      'Action 3 « spaced host », URL : le nom d\'hôte « crm example.com » contient une espace.',
      'Action 5 « no path », Chemin du programme : manquant : l\'action échouera.',
      'Action 6, URL : manquante : l\'action échouera.',
      'Action 7 « quote », Arguments : un guillemet n\'est pas refermé : tout ce qui le suit formerait un seul argument.',
    ]);
    assert.equal(posted, 0);
    assert.deepEqual((await connector.config()).actions.map((a) => a.name), actions.map((a) => a.name));
    assert.deepEqual(await audit(page), []);

    // The notice follows the corrections, in the language chosen.
    await page.selectOption('#lang', 'en');
    assert.equal(await page.textContent('#save-errors p'), 'Nothing was saved: first correct 6 errors:');
    assert.equal((await page.locator('#save-errors li').allTextContents())[4], 'Action 6, URL: missing: the action will fail.');
    await page.fill('#country', '+33');
    await card(page, 6).locator('[data-f="args"]').fill('"AppelDe={number}"');
    for (const i of [1, 2, 5]) {
      await card(page, i).locator('button.fold').click();
      await card(page, i).locator('[data-f="url"]').fill('https://crm.example/?tel={e164}');
    }
    assert.equal(await page.textContent('#save-errors p'), 'Nothing was saved: first correct 1 error:');
    await card(page, 4).locator('button.fold').click();
    await card(page, 4).locator('[data-f="path"]').fill('/bin/true');
    assert.equal(await page.isVisible('#save-errors'), false);

    // Warnings alone do not stop a save.
    assert.match(await card(page, 3).locator('.problems').textContent(), /^Warning — URL: the scheme "htps"/);
    const sent = await saveAndCapture(page, 'Configuration saved');
    assert.equal(sent.default_country, '+33');
    assert.equal(sent.actions[3].url, 'htps://crm.example/?n={numero}');
    assert.deepEqual((await connector.config()).actions.map((a) => a.url ?? a.path),
      ['https://crm.example/?tel={e164}', 'https://crm.example/?tel={e164}', 'https://crm.example/?tel={e164}',
        'htps://crm.example/?n={numero}', '/bin/true', 'https://crm.example/?tel={e164}', '/bin/echo']);
  });

  it('shows a folded card\'s program or URL on one line, with the whole of it as the title', async () => {
    const long = `https://crm.example/lookup?${'q=1&'.repeat(200)}tel={e164}`;
    const page = await fixture.pageWith({ actions: [
      { name: 'a', type: 'exec', path: 'C:\\CRM\\crm.exe' }, { name: 'b', type: 'url', url: long },
      { name: 'c', type: 'exec', path: '/c' }, { name: 'd', type: 'exec', path: '/d' }, { name: 'e', type: 'exec', path: '/e' },
    ] });
    const target = (i) => card(page, i).locator('.target').evaluate((el) => ({
      text: el.textContent, title: el.title, visible: el.offsetParent !== null,
      oneLine: el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).fontSize) * 1.5,
    }));
    assert.deepEqual(await target(0), { text: 'C:\\CRM\\crm.exe', title: 'C:\\CRM\\crm.exe', visible: true, oneLine: true });
    assert.deepEqual(await target(1), { text: long, title: long, visible: true, oneLine: true });
    // Unfolded, the fields show it.
    await card(page, 0).locator('button.fold').click();
    assert.equal((await target(0)).visible, false);
  });
});
