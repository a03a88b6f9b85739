// The action cards: what they show of the stored actions, what the page sends back when saving,
// and the edits (add, delete, type change) that rebuild the cards without losing unsaved input.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { card, pageFixture, pageURL, saveAndCapture } from './harness.mjs';

const EXEC_KEYS = ['name', 'type', 'states', 'directions', 'path', 'dir', 'args'];
const URL_KEYS = ['name', 'type', 'states', 'directions', 'url'];

// The state of a card as a technician sees it.
async function cardView(page, i) {
  return card(page, i).evaluate((c) => {
    const f = (k) => c.querySelector(`[data-f="${k}"]`).value;
    const ticked = (g) => Array.from(c.querySelectorAll(`input[data-c="${g}"]`)).filter((b) => b.checked).map((b) => b.value);
    return {
      title: c.querySelector('strong').textContent,
      name: f('name'), type: f('type'), path: f('path'), dir: f('dir'), args: f('args'), url: f('url'),
      states: ticked('states'), directions: ticked('directions'),
      execShown: !c.querySelector('.exec-block').hidden && c.querySelector('[data-f="path"]').offsetParent !== null,
      urlShown: c.querySelector('[data-f="url"]').offsetParent !== null,
    };
  });
}

describe('action cards', () => {
  const fixture = pageFixture({ actions: [] });
  const pageWith = (actions) => fixture.pageWith({ actions });

  it('summarises 0, 1 and 2 actions, and an absent or null list as none', async () => {
    const one = { name: 'a', type: 'exec', path: '/bin/true' };
    const cases = [
      { actions: null, summary: "Aucune action configurée pour l'instant.", cards: 0 },
      { actions: [], summary: "Aucune action configurée pour l'instant.", cards: 0 },
      { actions: [one], summary: 'Les appels détectés déclenchent 1 action.', cards: 1 },
      { actions: [one, { ...one, name: 'b' }], summary: 'Les appels détectés déclenchent 2 actions.', cards: 2 },
    ];
    for (const c of cases) {
      const page = await pageWith(c.actions);
      assert.equal(await page.textContent('#summary'), c.summary, JSON.stringify(c.actions));
      assert.equal(await page.locator('#actions .action').count(), c.cards, JSON.stringify(c.actions));
    }

    // The connector always sends "actions"; a reply without it must read as none all the same.
    const page = await fixture.newPage();
    await page.route('**/api/config', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"listen":"127.0.0.1:1","secret":"x"}',
    }));
    await page.goto(pageURL(fixture.connector.base));
    await page.waitForFunction(() => document.getElementById('summary').textContent !== '');
    assert.equal(await page.textContent('#summary'), "Aucune action configurée pour l'instant.");
    assert.equal(await page.locator('#actions .action').count(), 0);
  });

  it('shows stored values exactly and sends them back unchanged, with only the ticked known triggers', async () => {
    const stored = [
      {
        name: 'Fiche "client" <b>&amp; co',
        type: 'exec',
        states: ['Ringing', ' answered', 'ringing'],
        directions: ['inbound ', 'sideways'],
        path: 'C:\\Program Files\\CRM "pro"\\crm.exe',
        dir: 'C:\\a&b<c>',
        args: ['AppelDe={number}', '--nom="{name}"', '<&>'],
      },
      { name: 'web', type: 'URL', states: ['answered'], directions: ['outbound', 'inbound'],
        url: 'https://crm.example.com/lookup?tel={e164}&src=ringward&q="x"<y>&amp;' },
      { name: 'no type', type: '', url: 'https://x.example/?a=1&b=2' },
      { name: 'odd type', type: 'script', path: '/opt/x', args: ['a'] },
    ];
    const page = await pageWith(stored);

    assert.deepEqual(await cardView(page, 0), {
      title: 'Action 1', name: stored[0].name, type: 'exec', path: stored[0].path, dir: stored[0].dir,
      args: 'AppelDe={number} "--nom=""{name}""" <&>', url: '',
      states: ['ringing'], directions: [], execShown: true, urlShown: false,
    });
    assert.deepEqual(await cardView(page, 1), {
      title: 'Action 2', name: 'web', type: 'url', path: '', dir: '', args: '', url: stored[1].url,
      states: ['answered'], directions: ['inbound', 'outbound'], execShown: false, urlShown: true,
    });
    const noType = await cardView(page, 2);
    assert.equal(noType.type, 'url');
    assert.equal(noType.urlShown, true);
    assert.equal(noType.url, 'https://x.example/?a=1&b=2');
    const odd = await cardView(page, 3);
    assert.equal(odd.type, 'url');
    assert.equal(odd.urlShown, true);
    assert.equal(odd.url, '');

    // An empty URL would stop the save: the card gets one.
    await card(page, 3).locator('[data-f="url"]').fill('https://odd.example/');
    const sent = await saveAndCapture(page);
    assert.deepEqual(sent.actions, [
      { name: stored[0].name, type: 'exec', states: ['ringing'], directions: [],
        path: stored[0].path, dir: stored[0].dir, args: stored[0].args },
      { name: 'web', type: 'url', states: ['answered'], directions: ['inbound', 'outbound'], url: stored[1].url },
      { name: 'no type', type: 'url', states: [], directions: [], url: 'https://x.example/?a=1&b=2' },
      { name: 'odd type', type: 'url', states: [], directions: [], url: 'https://odd.example/' },
    ]);
    assert.deepEqual(Object.keys(sent.actions[0]), EXEC_KEYS);
    for (const a of sent.actions.slice(1)) assert.deepEqual(Object.keys(a), URL_KEYS);

    // What the connector stored comes back through the reply into the rebuilt cards unchanged.
    assert.equal((await fixture.connector.config()).actions[1].url, stored[1].url);
    assert.equal((await cardView(page, 0)).name, stored[0].name);
    assert.equal((await cardView(page, 1)).url, stored[1].url);
  });

  it('reads arguments with double-quoted parts and trims the country code', async () => {
    const page = await pageWith([{ name: 'p', type: 'exec', path: '/bin/true' }]);
    const cases = [
      { args: '/file "C:\\Program Files\\CRM\\x.txt" /name={name}', country: '33',
        sentArgs: ['/file', 'C:\\Program Files\\CRM\\x.txt', '/name={name}'], sentCountry: '33' },
      { args: '  a    b  ', country: '  33  ', sentArgs: ['a', 'b'], sentCountry: '33' },
      { args: 'x\t\ty  {number}', country: '\t+41 ', sentArgs: ['x', 'y', '{number}'], sentCountry: '+41' },
      // Backslashes are kept as typed, also before a quote or at the end of a quoted part.
      { args: 'C:\\dir\\ "C:\\a b\\" \\"x"', country: '', sentArgs: ['C:\\dir\\', 'C:\\a b\\', '\\x'], sentCountry: '' },
      { args: '"say ""hi""" "" """"', country: '', sentArgs: ['say "hi"', '', '"'], sentCountry: '' },
      { args: '--nom="{name} {number}"x', country: '', sentArgs: ['--nom={name} {number}x'], sentCountry: '' },
      { args: '', country: '   ', sentArgs: [], sentCountry: '' },
      { args: '    ', country: '', sentArgs: [], sentCountry: '' },
    ];
    for (const c of cases) {
      await card(page, 0).locator('[data-f="args"]').fill(c.args);
      await page.fill('#country', c.country);
      const sent = await saveAndCapture(page);
      assert.deepEqual(sent.actions[0].args, c.sentArgs, JSON.stringify(c));
      assert.equal(sent.default_country, c.sentCountry, JSON.stringify(c));
      // The input is never rewritten from the reply.
      assert.equal(await page.inputValue('#country'), c.country);
    }
    // A quote left open is not saved: everything after it would be one argument.
    await card(page, 0).locator('[data-f="args"]').fill('a "unclosed  part');
    await page.click('#save');
    await page.waitForSelector('#save-errors', { state: 'visible' });
    assert.deepEqual((await fixture.connector.config()).actions[0].args ?? [], []);
  });

  it('shows stored arguments so that they survive a save, edited or not, unchanged', async () => {
    const cases = [
      { args: ['C:\\Program Files\\CRM\\x.txt', '', 'say "hi"'], shown: '"C:\\Program Files\\CRM\\x.txt" "" "say ""hi"""' },
      { args: ['two words', 'tab\there', 'a"b', '"', '\\\\server\\share\\'], shown: '"two words" "tab\there" "a""b" """" \\\\server\\share\\' },
      { args: ['{number}', ' lead', 'trail ', '  '], shown: '{number} " lead" "trail " "  "' },
      // A line break cannot be typed in the field; left alone, it still goes back as stored.
      { args: ['line\nbreak', 'x'], shown: null },
    ];
    for (const c of cases) {
      const page = await pageWith([{ name: 'p', type: 'exec', path: '/bin/true', args: c.args }]);
      if (c.shown !== null) assert.equal((await cardView(page, 0)).args, c.shown);
      // Untouched: an edit elsewhere in the card, then a save.
      await card(page, 0).locator('[data-f="name"]').fill('p2');
      let sent = await saveAndCapture(page);
      assert.deepEqual(sent.actions[0].args, c.args, JSON.stringify(c));
      assert.deepEqual((await fixture.connector.config()).actions[0].args, c.args, JSON.stringify(c));
      if (c.shown === null) continue;
      // Typed again as shown, the line reads back as the same list.
      await card(page, 0).locator('[data-f="args"]').fill(` ${c.shown}`);
      sent = await saveAndCapture(page);
      assert.deepEqual(sent.actions[0].args, c.args, JSON.stringify(c));
    }
  });

  it('sends an empty list for a group with no box ticked', async () => {
    const page = await pageWith([{ name: 'p', type: 'exec', path: '/bin/true', states: ['ringing', 'answered'], directions: ['inbound'] }]);
    await card(page, 0).locator('input[data-c="states"][value="ringing"]').uncheck();
    await card(page, 0).locator('input[data-c="states"][value="answered"]').uncheck();
    await card(page, 0).locator('input[data-c="directions"][value="inbound"]').uncheck();
    await card(page, 0).locator('input[data-c="directions"][value="outbound"]').check();
    const sent = await saveAndCapture(page);
    assert.deepEqual(sent.actions[0].states, []);
    assert.deepEqual(sent.actions[0].directions, ['outbound']);
  });

  it('empties the other type\'s inputs when the type is switched there and back', async () => {
    const page = await pageWith([
      { name: 'prog', type: 'exec', path: '/opt/crm', dir: '/tmp', args: ['a', 'b'] },
      { name: 'web', type: 'url', url: 'https://crm.example/?t={e164}' },
    ]);
    await card(page, 0).locator('[data-f="name"]').fill('prog edited');
    await card(page, 0).locator('[data-f="type"]').selectOption('url');
    let v = await cardView(page, 0);
    assert.deepEqual([v.type, v.urlShown, v.execShown, v.url, v.name], ['url', true, false, '', 'prog edited']);
    // A keyboard user stays on the selector that was just changed.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-f')), 'type');
    await card(page, 0).locator('[data-f="type"]').selectOption('exec');
    v = await cardView(page, 0);
    assert.deepEqual([v.type, v.execShown, v.path, v.dir, v.args, v.name], ['exec', true, '', '', '', 'prog edited']);

    await card(page, 1).locator('[data-f="type"]').selectOption('exec');
    await card(page, 1).locator('[data-f="type"]').selectOption('url');
    v = await cardView(page, 1);
    assert.deepEqual([v.type, v.url, v.name], ['url', '', 'web']);
  });

  it('adds and deletes cards keeping unsaved edits and renumbering', async () => {
    const page = await pageWith([
      { name: 'A', type: 'exec', path: '/a' },
      { name: 'B', type: 'url', url: 'https://b.example/' },
      { name: 'C', type: 'exec', path: '/c', states: ['answered'] },
    ]);
    await card(page, 0).locator('[data-f="name"]').fill('A edited');
    await page.click('#add');
    assert.equal(await page.locator('#actions .action').count(), 4);
    assert.equal((await cardView(page, 0)).name, 'A edited');
    assert.deepEqual(await cardView(page, 3), {
      title: 'Action 4', name: 'Nouvelle action', type: 'exec', path: '', dir: '', args: '', url: '',
      states: ['ringing'], directions: ['inbound'], execShown: true, urlShown: false,
    });
    // The status line counts saved actions only.
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 3 actions.');

    await card(page, 2).locator('[data-f="path"]').fill('/c edited');
    await card(page, 2).locator('input[data-c="directions"][value="outbound"]').check();
    await card(page, 1).locator('[data-del]').click();
    const titles = await page.locator('#actions .action strong').allTextContents();
    assert.deepEqual(titles, ['Action 1', 'Action 2', 'Action 3']);
    const third = await cardView(page, 1);
    assert.deepEqual([third.name, third.path, third.states, third.directions],
      ['C', '/c edited', ['answered'], ['outbound']]);
    assert.equal((await cardView(page, 0)).name, 'A edited');

    // Nothing of this reached the connector: the list there is as stored.
    assert.deepEqual((await fixture.connector.config()).actions.map((a) => a.name), ['A', 'B', 'C']);

    // The new card is saved once it has a program.
    await card(page, 2).locator('[data-f="path"]').fill('/new');
    const sent = await saveAndCapture(page);
    assert.deepEqual(sent.actions.map((a) => a.name), ['A edited', 'C', 'Nouvelle action']);
    assert.deepEqual(sent.actions[2], {
      name: 'Nouvelle action', type: 'exec', states: ['ringing'], directions: ['inbound'], path: '/new', dir: '', args: [],
    });
  });
});
