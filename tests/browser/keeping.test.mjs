// Keeping a technician's work: a warning before leaving with unsaved edits, delete with undo,
// cards that fold to one line each, and a status line that counts what is saved and stays quiet
// while the cards are edited.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { card, pageFixture, saveAndCapture } from './harness.mjs';

const three = [
  { name: 'A', type: 'exec', states: ['ringing'], directions: ['inbound'], path: '/a' },
  { name: 'B', type: 'url', states: ['answered'], url: 'https://b.example/' },
  { name: '', type: 'exec', path: '/c' },
];

describe('keeping work', () => {
  const fixture = pageFixture();
  const pageWith = (actions) => fixture.pageWith({ actions });

  // Closes the page as a user leaving it would and tells whether the browser asked first.
  async function leaveAsks(page) {
    let asked = false;
    page.on('dialog', (d) => {
      asked = asked || d.type() === 'beforeunload';
      d.accept();
    });
    const closed = page.waitForEvent('close');
    await page.close({ runBeforeUnload: true });
    await closed;
    return asked;
  }

  it('asks before leaving with unsaved edits, and only then', async () => {
    const cases = [
      { what: 'nothing edited', asks: false, act: async () => {} },
      { what: 'a name typed', asks: true, act: (p) => card(p, 0).locator('[data-f="name"]').pressSequentially('x') },
      { what: 'a name typed and typed back', asks: false, act: async (p) => {
        await card(p, 0).locator('[data-f="name"]').pressSequentially('x');
        await card(p, 0).locator('[data-f="name"]').press('Backspace');
      } },
      { what: 'a box ticked', asks: true, act: (p) => card(p, 0).locator('input[value="outbound"]').check() },
      { what: 'the country code', asks: true, act: (p) => p.locator('#country').pressSequentially('33') },
      { what: 'a card added', asks: true, act: (p) => p.click('#add') },
      { what: 'a card deleted', asks: true, act: (p) => card(p, 1).locator('[data-del]').click() },
      { what: 'a card deleted and restored', asks: false, act: async (p) => {
        await card(p, 1).locator('[data-del]').click();
        await p.click('[data-undo]');
      } },
      { what: 'a card folded', asks: false, act: (p) => card(p, 0).locator('button.fold').click() },
      { what: 'edits saved', asks: false, act: async (p) => {
        await card(p, 0).locator('[data-f="name"]').pressSequentially('x');
        await saveAndCapture(p);
      } },
      { what: 'the test form', asks: false, act: (p) => p.locator('#t-name').pressSequentially('x') },
    ];
    for (const c of cases) {
      const page = await pageWith(three);
      await c.act(page);
      assert.equal(await page.isVisible('#dirty'), c.asks, c.what);
      assert.equal(await leaveAsks(page), c.asks, c.what);
    }
  });

  it('deletes with undo, restoring the card with its unsaved edits where it stood', async () => {
    const page = await pageWith(three);
    await card(page, 1).locator('[data-f="url"]').fill('https://b.example/edited');
    await card(page, 1).locator('[data-del]').click();
    assert.deepEqual(await page.locator('#actions .action strong').allTextContents(), ['Action 1', 'Action 2']);
    assert.equal(await page.textContent('#actions .undo span'), '« B » supprimée.');
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-undo')), true);
    // The undo row stands where the card stood.
    assert.deepEqual(await page.locator('#actions > *').evaluateAll((l) => l.map((e) => e.className)),
      ['card action', 'undo', 'card action']);

    await page.click('[data-undo]');
    assert.deepEqual(await page.locator('#actions .action [data-f="name"]').evaluateAll((l) => l.map((i) => i.value)), ['A', 'B', '']);
    assert.equal(await card(page, 1).locator('[data-f="url"]').inputValue(), 'https://b.example/edited');
    assert.equal(await page.locator('#actions .undo').count(), 0);

    // A card without a name is named by its position; a save makes the deletion final.
    await card(page, 2).locator('[data-del]').click();
    assert.equal(await page.textContent('#actions .undo span'), '« Action 3 » supprimée.');
    await page.selectOption('#lang', 'en');
    assert.equal(await page.textContent('#actions .undo span'), '“Action 3” deleted.');
    const sent = await saveAndCapture(page, 'Configuration saved');
    assert.deepEqual(sent.actions.map((a) => a.name), ['A', 'B']);
    assert.equal(await page.locator('#actions .undo').count(), 0);
  });

  it('folds cards to their name, type and triggers, long lists from the start', async () => {
    const many = Array.from({ length: 20 }, (_, i) => ({ ...three[i % 3], name: three[i % 3].name && `${three[i % 3].name}${i}` }));
    const page = await pageWith(many);
    const view = (i) => card(page, i).evaluate((c) => ({
      heading: c.querySelector('h3').textContent,
      brief: c.querySelector('.brief').offsetParent ? c.querySelector('.brief').textContent : null,
      expanded: c.querySelector('button.fold').getAttribute('aria-expanded'),
      fieldsShown: c.querySelector('[data-f="name"]').offsetParent !== null,
      height: c.getBoundingClientRect().height,
    }));
    const first = await view(0);
    assert.deepEqual({ ...first, height: undefined }, {
      heading: 'Action 1 — A0', brief: 'exec · ça sonne · entrant', expanded: 'false', fieldsShown: false, height: undefined,
    });
    assert.ok(first.height < 90, `a folded card is ${first.height} px high`);
    assert.equal((await view(1)).brief, 'url · on décroche · tout sens');
    assert.deepEqual([(await view(2)).heading, (await view(2)).brief], ['Action 3', 'exec · tout état · tout sens']);

    // Unfolded from the keyboard; the folded line follows unsaved edits.
    await card(page, 2).locator('button.fold').focus();
    await page.keyboard.press('Enter');
    assert.equal((await view(2)).expanded, 'true');
    assert.equal((await view(2)).fieldsShown, true);
    await card(page, 2).locator('[data-f="name"]').fill('C');
    await card(page, 2).locator('input[value="answered"]').check();
    await card(page, 2).locator('input[value="outbound"]').check();
    await card(page, 2).locator('button.fold').click();
    assert.deepEqual([(await view(2)).heading, (await view(2)).brief], ['Action 3 — C', 'exec · on décroche · sortant']);
    await card(page, 2).locator('button.fold').click();

    // Each card keeps its own state through an add and a save.
    await page.click('#add');
    await card(page, 20).locator('[data-f="path"]').fill('/new');
    await saveAndCapture(page);
    const expanded = await page.locator('#actions button.fold').evaluateAll((l) => l.map((b) => b.getAttribute('aria-expanded')));
    assert.deepEqual(expanded, [...Array(2).fill('false'), 'true', ...Array(17).fill('false'), 'true']);

    // A short list opens unfolded.
    const short = await pageWith(three);
    assert.deepEqual(await short.locator('#actions button.fold').evaluateAll((l) => l.map((b) => b.getAttribute('aria-expanded'))),
      ['true', 'true', 'true']);
  });

  it('counts saved actions in the status line, which stays unchanged while the cards are edited', async () => {
    const page = await pageWith(three);
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 3 actions.');
    assert.equal(await page.getAttribute('#summary', 'aria-live'), null);
    await page.locator('#summary').evaluate((el) => {
      window.summaryChanges = 0;
      new MutationObserver((m) => { window.summaryChanges += m.length; })
        .observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#add');
    await page.click('#add');
    await card(page, 0).locator('[data-del]').click();
    await card(page, 1).locator('[data-f="type"]').selectOption('url');
    await card(page, 1).locator('[data-f="name"]').fill('renamed');
    // What a save needs: a URL and programs.
    await card(page, 1).locator('[data-f="url"]').fill('https://renamed.example/');
    await card(page, 2).locator('[data-f="path"]').fill('/new1');
    await card(page, 3).locator('[data-f="path"]').fill('/new2');
    assert.equal(await page.evaluate(() => window.summaryChanges), 0);
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 3 actions.');

    await saveAndCapture(page);
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 4 actions.');
    assert.ok(await page.evaluate(() => window.summaryChanges) > 0);
  });
});
