// The page's two languages: French unless English was chosen and remembered, the text table
// complete in both, and storage that cannot be used never breaking the page.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import { card, pageFixture, pageURL, storedLanguage, unfold, waitLoaded } from './harness.mjs';

// The page's table of texts, as its module gives it (Node loads it as the page does).
const { I18N } = createRequire(import.meta.url)('../../internal/server/page/texts.js');

const seed = {
  default_country: '33',
  actions: [
    { name: 'Fiche client', type: 'exec', states: ['ringing'], directions: ['inbound'], path: 'C:\\CRM\\crm.exe', args: ['{number}'] },
    { name: 'CRM web', type: 'url', states: ['answered'], url: 'https://crm.example.com/lookup?tel={e164}' },
  ],
};

// Every text that follows the language, read from the page: the fixed markup and the cards.
async function shownTexts(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    selector: document.getElementById('lang').value,
    selectorText: document.getElementById('lang').selectedOptions[0]?.textContent ?? '',
    summary: document.getElementById('summary').textContent,
    adv: document.querySelector('#adv > summary').textContent,
    save: document.getElementById('save').textContent,
    title: document.querySelector('#actions .action strong')?.textContent,
    del: document.querySelector('#actions [data-del]')?.textContent,
    main: document.querySelector('main').textContent,
  }));
}

describe('language', () => {
  const fixture = pageFixture(seed);

  it('has the same complete set of texts in both columns, covering every key the markup names', async () => {
    const page = await fixture.pageWith(null, null, { folded: true });
    const { fr, en } = I18N;
    const named = await page.evaluate(() => Array.from(document.querySelectorAll('[data-i18n]'), (el) => el.getAttribute('data-i18n')));
    assert.deepEqual(Object.keys(en).sort(), Object.keys(fr).sort());
    for (const [key, text] of [...Object.entries(fr), ...Object.entries(en)]) {
      assert.ok(typeof text === 'string' && text.trim() !== '', `empty text for ${key}`);
    }
    for (const key of named) assert.ok(key in fr, `markup names ${key}, which the table lacks`);
  });

  it('is French by default, and English after choosing it and reloading', async () => {
    const page = await fixture.pageWith(null, null, { folded: true });
    let shown = await shownTexts(page);
    assert.equal(shown.lang, 'fr');
    assert.equal(shown.selectorText, 'Français');
    assert.equal(shown.summary, 'Les appels détectés déclenchent 2 actions.');
    assert.equal(shown.adv, 'Avancé (technicien)');
    assert.equal(shown.save, 'Enregistrer');
    assert.equal(shown.title, 'Action 1');

    await page.selectOption('#lang', 'en');
    shown = await shownTexts(page);
    assert.equal(shown.lang, 'en');
    assert.equal(shown.summary, 'Detected calls trigger 2 actions.');

    await page.reload();
    await waitLoaded(page);
    shown = await shownTexts(page);
    assert.equal(shown.lang, 'en');
    assert.equal(shown.selectorText, 'English');
    assert.equal(shown.summary, 'Detected calls trigger 2 actions.');
    assert.equal(shown.adv, 'Advanced (technician)');
    assert.equal(shown.save, 'Save');
    assert.equal(shown.del, 'delete');

    // No French text is left anywhere in the page, hidden blocks and options included.
    const { fr, en } = I18N;
    for (const key of Object.keys(fr)) {
      if (fr[key] !== en[key] && !fr[key].includes('{')) {
        assert.ok(!shown.main.includes(fr[key]), `French text of ${key} still shown: ${fr[key]}`);
      }
    }
  });

  it('shows French throughout for a stored language the table lacks', async () => {
    const page = await fixture.pageWith(null, storedLanguage('de'), { folded: true });
    const shown = await shownTexts(page);
    assert.equal(shown.summary, 'Les appels détectés déclenchent 2 actions.');
    assert.equal(shown.adv, 'Avancé (technicien)');
    assert.equal(shown.del, 'supprimer');
    assert.equal(shown.selectorText, 'Français');
    assert.equal(shown.lang, 'fr');
  });

  it('switches at once with storage blocked, and starts in French on the next visit', async () => {
    // What a browser does when the user blocks site data: every access to localStorage throws.
    const page = await fixture.pageWith(null, () => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
      });
    }, { folded: true });
    assert.equal((await shownTexts(page)).summary, 'Les appels détectés déclenchent 2 actions.');
    await unfold(page);
    await page.selectOption('#lang', 'en');
    const shown = await shownTexts(page);
    assert.equal(shown.summary, 'Detected calls trigger 2 actions.');
    assert.equal(shown.del, 'delete');

    await page.reload();
    await waitLoaded(page);
    const again = await shownTexts(page);
    assert.equal(again.summary, 'Les appels détectés déclenchent 2 actions.');
    assert.equal(again.selectorText, 'Français');
  });

  it('keeps unsaved edits through a change of language, names included', async () => {
    const page = await fixture.pageWith(null);
    // Added first, so that the edits below live only in the cards when the language changes.
    await page.click('#add');
    await card(page, 0).locator('[data-f="name"]').fill('Fiche modifiée');
    await card(page, 0).locator('[data-f="args"]').fill('AppelDe={number}   --vite');
    await card(page, 1).locator('input[data-c="directions"][value="outbound"]').check();
    await page.fill('#country', ' 41 ');

    await page.selectOption('#lang', 'en');
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'Fiche modifiée');
    // The line of arguments shows as typed.
    assert.equal(await card(page, 0).locator('[data-f="args"]').inputValue(), 'AppelDe={number}   --vite');
    assert.equal(await card(page, 1).locator('input[data-c="directions"][value="outbound"]').isChecked(), true);
    assert.equal(await card(page, 2).locator('[data-f="name"]').inputValue(), 'Nouvelle action');
    assert.equal(await card(page, 2).locator('strong').textContent(), 'Action 3');
    assert.equal(await card(page, 2).locator('[data-del]').textContent(), 'delete');
    assert.equal(await page.inputValue('#country'), ' 41 ');
    // The status line counts what is saved, and the added card is not saved yet.
    assert.equal((await shownTexts(page)).summary, 'Detected calls trigger 2 actions.');

    // An action added now takes the English name.
    await page.click('#add');
    assert.equal(await card(page, 3).locator('[data-f="name"]').inputValue(), 'New action');
  });

  it('stays as its markup left it when the start request fails, but for the status, in the stored language', async () => {
    const page = await fixture.newPage({}, storedLanguage('en'));
    await page.route('**/api/config', (route) => route.abort('connectionrefused'));
    const failed = page.waitForEvent('requestfailed', (r) => r.url().endsWith('/api/config'));
    await page.goto(pageURL(fixture.connector.base));
    await failed;
    // A request without a reply says that the connector cannot be reached, in the chosen language.
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Connector cannot be reached'));
    assert.equal(await page.getAttribute('#status', 'lang'), 'en');
    const shown = await shownTexts(page);
    assert.equal(shown.summary, '');
    assert.equal(shown.adv, 'Avancé (technicien)');
    assert.equal(shown.selectorText, 'Français');
    assert.equal(await page.locator('#actions .action').count(), 0);
    // The texts the markup carries until then are the table's French ones.
    const differing = await page.evaluate((fr) => Array.from(document.querySelectorAll('[data-i18n]:not(#status)'))
      .filter((el) => el.textContent !== fr[el.getAttribute('data-i18n')])
      .map((el) => `${el.getAttribute('data-i18n')}: ${el.textContent}`), I18N.fr);
    assert.deepEqual(differing, []);
  });
});
