// Call reports that a page makes the browser send by itself: a link followed or an image shown
// carries no Origin header, but the browser says that a page sent it. Once allowed_origins locks the
// connector down, such a report is refused like one from an origin not in the list; the plugin,
// which sends none of the browser's headers, still reports; with no list, nothing changes.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { eventually, makeRecorder, pageFixture, servePage } from './harness.mjs';

const number = '0612345678';
const name = '--injected';
const refusal = 'rejected /call: origin not allowed';

// One page on a loopback port of its own, reached under two names: elsewhere.test (another site
// than the connector's 127.0.0.1) and 127.0.0.1 itself (the same site, another origin).
function serveOtherPage() {
  const html = `<!doctype html><title>elsewhere</title><script>
    window.follow = (url) => { location.href = url; };
    window.embed = (url) => { const img = document.createElement('img'); img.src = url; document.body.append(img); };
  </script>`;
  return servePage(html);
}

// The ways a page gets the browser to send the report, none of which adds an Origin header.
const ways = [
  { how: 'a link followed from a page of another site', host: 'elsewhere.test', call: 'follow', navigates: true },
  // The browser keeps an image's refusal (a text body) from the page: only the connector's record
  // and its log show it.
  { how: 'an image on a page of another site', host: 'elsewhere.test', call: 'embed', navigates: false },
  { how: 'a link followed from a page on another port of 127.0.0.1', host: '127.0.0.1', call: 'follow', navigates: true },
];

// Gives a connector one exec action that records the report's number and name; returns it with
// its record of recent calls.
async function recordingConnector(connector) {
  const recorder = await makeRecorder(connector.dir);
  const r = await connector.api('/api/config', {
    method: 'POST',
    // The name goes inside an argument: a name beginning with "-" does not stop the action there.
    body: JSON.stringify({ actions: [{ name: 'rec', type: 'exec', path: recorder.program, args: ['{number}', '--caller={name}'] }] }),
  });
  assert.equal(r.status, 200, await r.text());
  const calls = async () => {
    const reply = await connector.api('/api/calls');
    assert.equal(reply.status, 200);
    return (await reply.json()).calls;
  };
  // Waits until the record holds one more call than `count` and returns the newest.
  const nextCall = async (count, what) => (await eventually(async () => {
    const list = await calls();
    return list.length > count ? list : null;
  }, `the record of ${what}`))[0];
  const refusals = async () => (await connector.logText()).split('\n').filter((l) => l.includes(refusal));
  return { connector, recorder, calls, nextCall, refusals };
}

// The call report as the plugin sends it: Node's own HTTP client, with no Origin and none of the
// browser's Sec-Fetch-* headers.
function pluginReport(base, query) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}/call?${query}`, { method: 'GET' }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

const query = new URLSearchParams({ number, name }).toString();

describe('call reports sent by a page in the browser', () => {
  // The suite's connector is the locked one; the open one is started beside it.
  const fixture = pageFixture({ allowed_origins: ['https://softphone.example'] },
    { browserArgs: ['--host-resolver-rules=MAP elsewhere.test 127.0.0.1'] });
  let site;
  let locked;
  let open;
  before(async () => {
    site = await serveOtherPage();
    locked = await recordingConnector(fixture.connector);
    open = await recordingConnector(await fixture.startConnector({}));
  });
  after(() => site?.close());

  // Opens the other page in a fresh context and has it send the report to the connector at `base`;
  // returns the page, the address it was opened at, the report's address, and the connector's
  // reply as the browser saw it (null when the browser withheld it from the page).
  async function sendFromPage(way, base) {
    const page = await fixture.newPage();
    const from = `http://${way.host}:${site.port}/`;
    await page.goto(from);
    const target = `${base}/call?${query}`;
    const sent = page.waitForRequest(target);
    await page.evaluate(([fn, url]) => window[fn](url), [way.call, target]);
    return { page, from, target, reply: await (await sent).response() };
  }

  it('refuses the report when allowed_origins is set, without running the action', async () => {
    const { connector, recorder, calls, nextCall, refusals } = locked;
    const runs = (await recorder.runs()).length;
    for (const way of ways) {
      const count = (await calls()).length;
      const logged = (await refusals()).length;
      const { page, reply, target } = await sendFromPage(way, connector.base);
      if (way.navigates) {
        // The browser shows the connector's refusal in place of the other page.
        assert.equal(reply?.status(), 403, way.how);
        await page.waitForURL(target);
        assert.equal((await page.textContent('body')).trim(), 'forbidden', way.how);
      }
      const entry = await nextCall(count, way.how);
      assert.equal(entry.outcome, 'rejected', way.how);
      assert.equal(entry.number, number, way.how);
      assert.equal(entry.name, name, way.how);
      assert.equal(entry.origin, '', way.how);
      assert.equal(entry.source, 'plugin', way.how);
      assert.deepEqual(entry.actions, [], way.how);
      const lines = await eventually(async () => {
        const l = await refusals();
        return l.length > logged ? l : null;
      }, `the log line of the refusal of ${way.how}`);
      assert.equal(lines.length, logged + 1, way.how);
      assert.match(lines.at(-1), /level=WARN/, way.how);
    }
    // A report taken afterwards is the only run of the action since the refused ones: none of them
    // started it.
    assert.equal(await pluginReport(connector.base, new URLSearchParams({ number: '1', name: 'after' })), 204);
    assert.deepEqual((await recorder.waitForRuns(runs + 1)).slice(runs), [['1', '--caller=after']]);
  });

  it('takes the same report from the plugin when allowed_origins is set', async () => {
    const { connector, recorder, calls, nextCall } = locked;
    // Node's fetch adds Sec-Fetch-Mode: cors but names no site: that is no page either.
    const clients = [
      { how: "Node's HTTP client", send: () => pluginReport(connector.base, query) },
      { how: "Node's fetch", send: async () => (await fetch(`${connector.base}/call?${query}`)).status },
    ];
    for (const client of clients) {
      const count = (await calls()).length;
      const runs = (await recorder.runs()).length;
      assert.equal(await client.send(), 204, client.how);
      const entry = await nextCall(count, client.how);
      assert.equal(entry.outcome, 'dispatched', client.how);
      assert.equal(entry.name, name, client.how);
      assert.deepEqual(entry.actions.map((a) => [a.action, a.result]), [['rec', 'ran']], client.how);
      assert.deepEqual((await recorder.waitForRuns(runs + 1)).slice(runs), [[number, `--caller=${name}`]], client.how);
    }
  });

  it('takes the report sent by another page when no allowed_origins is set', async () => {
    const { connector, recorder, calls, nextCall } = open;
    for (const way of ways) {
      const count = (await calls()).length;
      const runs = (await recorder.runs()).length;
      const { page, reply, from } = await sendFromPage(way, connector.base);
      assert.equal(reply?.status(), 204, way.how);
      const entry = await nextCall(count, way.how);
      assert.equal(entry.outcome, 'dispatched', way.how);
      assert.equal(entry.number, number, way.how);
      assert.equal(entry.name, name, way.how);
      assert.deepEqual(entry.actions.map((a) => [a.action, a.result]), [['rec', 'ran']], way.how);
      assert.deepEqual((await recorder.waitForRuns(runs + 1)).slice(runs), [[number, `--caller=${name}`]], way.how);
      // A reply without content leaves the browser on the page that sent the report.
      assert.equal(page.url(), from, way.how);
    }
  });
});
