// The API's key and framing: the page opened as page mode opens it takes its key from the address
// and keeps it for the tab; opened without it, it says how to get it, in the page's language, and
// takes one pasted in; no other site can show the page inside a frame of its own.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, it } from 'node:test';
import { openPage, pageFixture, storedLanguage, waitLoaded, watchPolicy } from './harness.mjs';

const NOTICE = {
  fr: /^Cette page a besoin de la clé du connecteur\. .*menu Démarrer.*connector -ui.*config\.json/,
  en: /^This page needs the connector's key\. .*Start menu.*connector -ui.*config\.json/,
};

async function notice(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById('keynote').hidden,
    text: document.querySelector('#keynote [data-i18n="key_needed"]').textContent,
    refused: !document.getElementById('key-refused').hidden,
    summary: document.getElementById('summary').textContent,
  }));
}

const seed = { actions: [{ name: 'a', type: 'url', url: 'https://x.example/' }] };

describe('the API key on the page', () => {
  const fixture = pageFixture(seed);

  it('takes the key from the address, hides it, sends it and keeps it for the tab', async () => {
    const { connector } = fixture;
    const context = await fixture.newContext();
    // The API requests of each page: the start request, and the polls of the recent calls.
    const sent = [];
    context.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (p.startsWith('/api/')) sent.push({ page: r.frame().page(), path: p, auth: r.headers().authorization });
    });
    const page = await openPage(context, connector.base);
    assert.equal(await page.textContent('#summary'), 'Les appels détectés déclenchent 1 action.');
    assert.equal(page.url(), `${connector.base}/`);
    assert.equal(await page.evaluate(() => window.location.hash), '');
    assert.equal((await notice(page)).shown, false);

    // A reload, now without the fragment, finds the key in the tab's session storage.
    await page.reload();
    await waitLoaded(page);
    assert.equal(sent.filter((s) => s.path === '/api/config').length, 2);
    assert.deepEqual([...new Set(sent.map((s) => s.auth))], [`Bearer ${connector.key}`]);
    assert.equal((await notice(page)).shown, false);

    // Another tab of the same browser has to be given the key again.
    const other = await context.newPage();
    await other.goto(`${connector.base}/`);
    await other.waitForFunction(() => !document.getElementById('keynote').hidden);
    assert.deepEqual(sent.filter((s) => s.page === other).map((s) => [s.path, s.auth]), [['/api/config', undefined]]);
  });

  for (const lang of ['fr', 'en']) {
    it(`opened without its key, says how in ${lang} and takes a pasted key`, async () => {
      const { connector } = fixture;
      const page = await fixture.newPage({}, storedLanguage(lang));
      watchPolicy(page);
      const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config');
      await page.goto(`${connector.base}/`);
      assert.equal((await refused).status(), 401);
      await page.waitForFunction(() => !document.getElementById('keynote').hidden);
      let shown = await notice(page);
      assert.match(shown.text, NOTICE[lang]);
      assert.equal(shown.refused, false);
      assert.equal(shown.summary, '');
      assert.equal(await page.getAttribute('#keynote', 'lang'), lang);

      // A wrong key is refused and said so; the right one opens the page.
      await page.fill('#key-input', 'not-the-key');
      await page.click('#key-form button');
      await page.waitForFunction(() => !document.getElementById('key-refused').hidden);
      shown = await notice(page);
      assert.equal(shown.shown, true);
      assert.equal(shown.summary, '');

      await page.fill('#key-input', ` ${connector.key} `);
      await page.press('#key-input', 'Enter');
      await waitLoaded(page);
      shown = await notice(page);
      assert.equal(shown.shown, false);
      assert.equal(shown.summary, lang === 'fr'
        ? 'Les appels détectés déclenchent 1 action.' : 'Detected calls trigger 1 action.');
      assert.equal(await page.inputValue('#key-input'), '');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('rgwd.key')), connector.key);
    });
  }

  it('is read-only without a key that the connector takes, and keeps what was typed when one is given', async () => {
    const { connector } = fixture;
    const page = await fixture.newPage({}, storedLanguage('en'));
    try {
      watchPolicy(page);
      await page.goto(`${connector.base}/`);
      await page.waitForFunction(() => !document.getElementById('keynote').hidden);
      await page.click('#adv > summary');
      // The technician's section's controls, each marked when disabled.
      const controls = () => page.evaluate(() => Array.from(document.querySelectorAll('.adv-body input, .adv-body select, .adv-body button'))
        .filter((el) => el.type !== 'file').map((el) => `${el.id || el.getAttribute('data-f') || el.className}${el.disabled ? ' disabled' : ''}`));
      const readOnly = () => page.evaluate(() => !document.getElementById('read-only').hidden);
      const enabled = (list) => list.filter((c) => !c.endsWith(' disabled'));
      assert.deepEqual(enabled(await controls()), ['export']);
      assert.equal(await readOnly(), true);
      assert.match(await page.textContent('#read-only'), /^Read-only: without the connector's key nothing can be changed/);
      assert.equal(await page.getAttribute('#read-only', 'lang'), 'en');

      await page.fill('#key-input', connector.key);
      await page.press('#key-input', 'Enter');
      await waitLoaded(page);
      assert.equal(await readOnly(), false);
      assert.deepEqual((await controls()).filter((c) => c.endsWith(' disabled')), []);
      await page.fill('#actions [data-f="name"]', 'typed before the key');
      await page.fill('#country', '41');
      await page.click('#add');

      // The connector's secret changes under the page: its next request is refused (the key that
      // the page sends no longer being the connector's).
      const stale = (route) => route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer not-the-key' } });
      await page.route('**/api/**', stale);
      await page.waitForFunction(() => !document.getElementById('read-only').hidden);
      // The cards still fold, to show what they hold; the export still takes it away.
      assert.deepEqual(enabled(await controls()), ['fold', 'fold', 'export']);
      assert.equal(await page.isVisible('#key-refused'), true);
      await page.unroute('**/api/**', stale);

      await page.fill('#key-input', connector.key);
      await page.press('#key-input', 'Enter');
      await page.waitForFunction(() => document.getElementById('read-only').hidden);
      assert.deepEqual(await page.locator('#actions [data-f="name"]').evaluateAll((l) => l.map((i) => [i.value, i.disabled])),
        [['typed before the key', false], ['New action', false]]);
      assert.equal(await page.inputValue('#country'), '41');
      await page.fill('#actions .action:nth-child(2) [data-f="path"]', '/bin/true');
      const [reply] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config' && r.request().method() === 'POST'),
        page.click('#save'),
      ]);
      assert.equal(reply.status(), 200);
      const saved = await connector.config();
      assert.deepEqual([saved.default_country, ...saved.actions.map((a) => a.name)], ['41', 'typed before the key', 'New action']);
    } finally {
      await connector.api('/api/config', { method: 'POST', body: JSON.stringify(seed) });
    }
  });

  it('cannot be shown in a frame by a page of another site', async () => {
    const { connector } = fixture;
    const framer = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>framer</title>
        <iframe id="f" src="${connector.base}/" width="600" height="400"></iframe>`);
    });
    await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
    const page = await fixture.newPage();
    try {
      const refusals = [];
      page.on('console', (m) => refusals.push(m.text()));
      const apiRequests = [];
      page.context().on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiRequests.push(r.url()); });
      const framed = page.waitForResponse((r) => r.url() === `${connector.base}/`);
      await page.goto(`http://127.0.0.1:${framer.address().port}/`);
      // The page did reach the frame's browser side, which refused to show it.
      assert.equal((await framed).status(), 200);
      await page.waitForFunction(() => document.readyState === 'complete');
      const child = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(child);
      const inside = await child.evaluate(() => document.getElementById('summary')).catch(() => null);
      assert.equal(inside, null);
      assert.notEqual(child.url(), `${connector.base}/`);
      assert.ok(refusals.some((t) => /frame/i.test(t) && /deny|frame-ancestors/i.test(t)), refusals.join('\n'));
      assert.deepEqual(apiRequests, []);
    } finally {
      framer.closeAllConnections?.();
      await new Promise((resolve) => framer.close(resolve));
    }
  });
});
