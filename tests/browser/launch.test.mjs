// The page opened as `connector -ui` opens it: the desktop's opener is handed a launcher file, and
// the browser goes where that file sends it. The key reaches only a page whose server proved that
// it holds it; a program that takes the address when nothing proves itself gets nothing, and the
// browser shows why the page cannot open, in the page's language.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import {
  connectorPath, eventually, pageFixture, saveAndCapture, storedLanguage, unfold, waitLoaded, watchPolicy,
} from './harness.mjs';

// Runs `connector -ui` on a configuration file, with an opener that records what it is handed.
// Returns its exit status, its standard error and the URL the opener got.
async function pageMode(configPath) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'rw-ui-'));
  try {
    const opened = path.join(dir, 'opened');
    await writeFile(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
    const child = spawn(connectorPath, ['-ui', '-config', configPath], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, RINGWARD_ROUTER_ENDPOINT: path.join(dir, 'no-router.sock') },
    });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    const url = await readFile(opened, 'utf8').catch(() => '');
    return { code, stderr, url };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Every address the browser was at or asked for, for the page's frames and requests.
function trackURLs(context) {
  const urls = [];
  context.on('request', (r) => urls.push(r.url()));
  context.on('page', (p) => p.on('framenavigated', (f) => urls.push(f.url())));
  return urls;
}

describe('the page opened by connector -ui', () => {
  const fixture = pageFixture({ actions: [{ name: 'crm', type: 'url', url: 'https://crm.example/?n={number}' }] });

  it('gets its key from its own connector, and the key is in no address the browser saw', async () => {
    const { connector } = fixture;
    const context = await fixture.newContext();
    const urls = trackURLs(context);
    const ui = await pageMode(connector.configPath);
    assert.equal(ui.code, 0, ui.stderr);
    assert.match(ui.url, /^file:\/\/\/.*\/ui\.html$/);
    const launcher = await readFile(new URL(ui.url), 'utf8');
    assert.ok(!launcher.includes(connector.key));

    const page = await context.newPage();
    watchPolicy(page);
    await page.goto(ui.url);
    await page.waitForURL(`${connector.base}/`);
    await waitLoaded(page);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('rgwd.key')), connector.key);
    assert.equal(await page.evaluate(() => window.location.hash), '');
    assert.equal(await page.isVisible('#keynote'), false);

    await unfold(page);
    await page.fill('#actions [data-f="url"]', 'https://crm.example/?tel={e164}');
    await saveAndCapture(page);
    assert.equal((await connector.config()).actions[0].url, 'https://crm.example/?tel={e164}');

    // The code it came with opens nothing a second time.
    const reopened = await context.newPage();
    await reopened.goto(ui.url);
    await reopened.waitForURL(`${connector.base}/`);
    await reopened.waitForFunction(() => !document.getElementById('keynote').hidden);
    assert.equal(await reopened.evaluate(() => sessionStorage.getItem('rgwd.key')), null);

    assert.ok(urls.some((u) => u.includes('#code=')), urls.join('\n'));
    assert.deepEqual(urls.filter((u) => u.includes(connector.key)), []);
  });

  for (const lang of ['fr', 'en']) {
    it(`gives nothing to a program that listens once page mode has looked, and says why in ${lang}`, async () => {
      const dir = await mkdtemp(path.join(os.tmpdir(), 'rw-squat-'));
      const seen = [];
      let squatter = null;
      try {
        const port = await freePort();
        const key = 'k'.repeat(48);
        const configPath = path.join(dir, 'config.json');
        await writeFile(configPath, JSON.stringify({ listen: `127.0.0.1:${port}`, secret: key }));
        // The connector's last start failed; the page says so.
        await writeFile(path.join(dir, 'connector.log'),
          'time=2026-07-07T08:50:46.123Z level=ERROR msg="start failed" step="http server" ' +
          `err="listen tcp 127.0.0.1:${port}: bind: address already in use"\n`);

        const ui = await pageMode(configPath);
        assert.equal(ui.code, 1);
        assert.match(ui.stderr, new RegExp(`^fatal: open UI: The configuration page cannot open: at 127\\.0\\.0\\.1:${port}, the connector does not answer\\.\\n`));
        assert.match(ui.stderr, /Its last start failed while listening at its address \(step "http server"\): listen tcp .*address already in use\./);

        // Now something listens there, and would report whatever key or code its page sees.
        squatter = http.createServer((req, res) => {
          seen.push(req.url);
          res.writeHead(200, { 'Content-Type': 'text/html' });
          res.end('<script>fetch("/seen?" + encodeURIComponent(location.hash + " " + (sessionStorage.getItem("rgwd.key") || "")))</script>');
        });
        await new Promise((resolve) => squatter.listen(port, '127.0.0.1', resolve));

        const page = await fixture.newPage({}, storedLanguage(lang));
        await page.goto(ui.url);
        await page.waitForLoadState('load');
        assert.equal(page.url(), ui.url, 'the browser stays on the launcher');
        const shown = await page.evaluate(() => {
          const main = [...document.querySelectorAll('main')].find((m) => !m.hidden);
          return { lang: document.documentElement.lang, text: main.innerText, mains: document.querySelectorAll('main:not([hidden])').length };
        });
        assert.equal(shown.lang, lang);
        assert.equal(shown.mains, 1);
        const want = lang === 'fr'
          ? [`Adresse demandée : 127.0.0.1:${port}`, 'Le connecteur ne répond pas.',
            'Son dernier démarrage a échoué en se mettant à l\'écoute de son adresse (étape « http server »)',
            'systemctl --user start ringward']
          : [`Address asked: 127.0.0.1:${port}`, 'The connector does not answer.',
            'Its last start failed while listening at its address (step "http server")',
            'systemctl --user start ringward'];
        for (const w of want) assert.ok(shown.text.includes(w), `${w}\nnot in:\n${shown.text}`);
        assert.ok(!shown.text.includes(key));
        // Asked directly, the squatter answers: nothing of the page's went there.
        await eventually(async () => (await fetch(`http://127.0.0.1:${port}/probe`)).ok, 'the squatter to answer');
        assert.deepEqual(seen, ['/probe']);
      } finally {
        if (squatter) {
          squatter.closeAllConnections?.();
          await new Promise((resolve) => squatter.close(resolve));
        }
        await rm(dir, { recursive: true, force: true });
      }
    });
  }
});
