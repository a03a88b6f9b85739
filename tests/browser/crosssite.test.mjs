// Other web pages in the same browser: a site cannot change the configuration or start actions
// through the page's API, by a cross-site request or by pointing its own host name at the
// connector; the softphone plugin's page, on another origin, still reports calls.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { before, describe, it } from 'node:test';
import { makeRecorder, pageFixture, servePage, waitToast } from './harness.mjs';

describe('other sites', () => {
  // rebind.test stands for a site whose name its owner made resolve to this machine.
  const fixture = pageFixture({}, { browserArgs: ['--host-resolver-rules=MAP rebind.test 127.0.0.1'] });
  let connector;
  let recorder;
  before(async () => {
    connector = fixture.connector;
    recorder = await makeRecorder(connector.dir);
    const r = await connector.api('/api/config', {
      method: 'POST',
      body: JSON.stringify({
        default_country: '33',
        actions: [{ name: 'rec', type: 'exec', path: recorder.program, args: ['{number}', '{name}'] }],
      }),
    });
    assert.equal(r.status, 200);
  });

  it('cannot change the configuration or start a simulated call from another site', async () => {
    const before = await connector.config();
    const fileBefore = await readFile(connector.configPath, 'utf8');
    const takeover = JSON.stringify({ default_country: '99', actions: [] });
    // The requests a hostile page can send without the connector's consent: simple no-cors
    // posts, and a form posted into a frame with a body that reads as JSON.
    const attacker = await servePage(`<!doctype html><title>elsewhere</title>
      <iframe name="sink"></iframe>
      <form id="f" method="post" enctype="text/plain" target="sink" action="${connector.base}/api/config">
        <input type="hidden" name='{"default_country":"98","actions":[],"x":"' value='"}'>
      </form>
      <script>
        window.attack = async () => {
          const simple = { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' } };
          await fetch('${connector.base}/api/config', { ...simple, body: ${JSON.stringify(takeover)} });
          await fetch('${connector.base}/api/test', { ...simple, body: '{"number":"666"}' });
          const sent = new Promise((resolve) => document.querySelector('iframe').addEventListener('load', resolve, { once: true }));
          document.getElementById('f').submit();
          await sent;
          return 'done';
        };
      </script>`);
    const page = await fixture.newPage();
    try {
      await page.goto(`${attacker.base}/`);
      assert.equal(await page.evaluate(() => window.attack()), 'done');

      // The three requests did reach the connector, which turned them away.
      const refused = (await connector.logText()).split('\n').filter((l) => /level=WARN/.test(l) && l.includes('/api'));
      assert.equal(refused.length, 3, `expected three refusals in the log, got:\n${refused.join('\n')}`);
      assert.deepEqual(await connector.config(), before);
      assert.equal(await readFile(connector.configPath, 'utf8'), fileBefore);

      // A call reported afterwards is the first and only run of the recording program.
      const r = await fetch(`${connector.base}/call?number=1`);
      assert.equal(r.status, 204);
      assert.deepEqual(await recorder.waitForRuns(1), [['1', '']]);
    } finally {
      await attacker.close();
    }
  });

  it('refuses the API to the page itself when reached under a rebound host name', async () => {
    const before = await connector.config();
    const port = new URL(connector.base).port;
    const page = await fixture.newPage();
    const start = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/config');
    await page.goto(`http://rebind.test:${port}/`);
    assert.equal((await start).status(), 403);
    assert.equal(await page.textContent('#summary'), '');
    assert.equal(await page.locator('#actions .action').count(), 0);

    // Without its key the page is read-only; a save that its own code sends all the same (its
    // controls enabled by hand) is refused for the host, before any key would be looked at.
    await page.click('#adv > summary');
    assert.equal(await page.isDisabled('#save'), true);
    const enable = () => page.locator('.adv-body button, .adv-body input').evaluateAll((l) => l.forEach((c) => { c.disabled = false; }));
    await enable();
    await page.click('#add');
    await enable();
    await page.fill('#actions [data-f="path"]', '/bin/true');
    await page.click('#save');
    await waitToast(page, "Erreur d'enregistrement : demande refusée par le connecteur : adresse ou origine non autorisée");
    assert.deepEqual(await connector.config(), before);
  });

  it('takes call reports from the plugin\'s page on another origin, simple or preflighted', async () => {
    const runsBefore = (await recorder.runs()).length;
    const plugin = await servePage(`<!doctype html><title>plugin</title><script>
      window.report = async () => {
        // A url-encoded form: a simple request, no preflight.
        const form = await fetch('${connector.base}/call', {
          method: 'POST', body: new URLSearchParams({ number: '0611223344', name: 'Ann Lee', direction: 'inbound' }),
        });
        // A JSON content type is not simple: the browser asks with OPTIONS first.
        const json = await fetch('${connector.base}/call?number=0622334455&name=Bob', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"ignored":true}',
        });
        // Either status is readable here only because the connector allows every origin.
        return [form.status, json.status];
      };
    </script>`);
    const page = await fixture.newPage();
    try {
      await page.goto(`${plugin.base}/`);
      assert.deepEqual(await page.evaluate(() => window.report()), [204, 204]);
      const runs = (await recorder.waitForRuns(runsBefore + 2)).slice(runsBefore);
      assert.deepEqual(runs.sort(), [['0611223344', 'Ann Lee'], ['0622334455', 'Bob']]);
    } finally {
      await plugin.close();
    }
  });
});
