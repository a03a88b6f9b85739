// What the browser tests share: a connector started on a free loopback port with a configuration
// file of the test's own in a temporary folder, a recording program that exec actions can start,
// Debian's Chromium driven through playwright-core, and small waits on the page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const connectorPath =
  process.env.RINGWARD_CONNECTOR || path.join(repoRoot, 'build', 'dev', 'bin', 'connector');
export const chromiumPath = process.env.RINGWARD_CHROMIUM || '/usr/bin/chromium';
export const artifactsDir = path.join(repoRoot, 'test-artifacts');
// The document that the connector serves, as its build joined it from internal/server/page/.
export const pageFile = path.join(path.dirname(connectorPath), '..', 'internal', 'server', 'index.html');

// Polls until check() returns a truthy value; fails with what() after a bounded number of tries.
// Used only to wait for something to happen, never to measure how long it took.
export async function eventually(check, what, tries = 400) {
  for (let i = 0; i < tries; i++) {
    const value = await check();
    if (value) return value;
    await sleep(25);
  }
  throw new Error(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Connectors still running when the test process ends, after a failure that skipped their stop.
const running = new Map();
// The API's key of each connector started here, by its base URL.
const keys = new Map();

// The page's address as the connector opens it in page mode: with the API's key in the fragment.
export function pageURL(base) {
  return `${base}/#key=${keys.get(base) ?? ''}`;
}
process.on('exit', () => {
  for (const [child, dir] of running) {
    child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
});

// Starts a connector on this configuration file and address and waits until it answers its API.
// Returns { up: 'up' or 'exited', stderr(), kill() }; throws when it neither answers nor exits.
async function launch(configPath, listen, dir, withKey) {
  const child = spawn(connectorPath, ['-config', configPath, '-listen', listen], {
    stdio: ['ignore', 'ignore', 'pipe'],
    // No machine router: one installed on the machine never takes the test's connections.
    env: { ...process.env, RINGWARD_ROUTER_ENDPOINT: path.join(dir, 'no-router', 'router.sock') },
  });
  running.set(child, dir);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (err) => { stderr += `${err.message}\n`; resolve({ err }); });
  });
  let done = null;
  exited.then((e) => { done = e; running.delete(child); });
  const kill = async () => {
    if (!done) {
      child.kill('SIGTERM');
      await exited;
    }
  };
  const base = `http://${listen}`;
  try {
    const up = await eventually(async () => {
      if (done) return 'exited';
      try {
        const r = await fetch(`${base}/api/config`, withKey());
        await r.arrayBuffer();
        return r.ok ? 'up' : null;
      } catch {
        return null;
      }
    }, () => `the connector at ${base} to answer; its output:\n${stderr}`);
    return { up, stderr: () => stderr, kill };
  } catch (err) {
    await kill();
    throw err;
  }
}

// A connector in serve mode. `seed` becomes its configuration file (the listen address and a fresh
// secret are added); leave "actions" out of it to start with none. `api(path, init)` sends a
// request to it with the API's key; halt() stops the process and resume() starts it again on the
// same address and file.
export async function startConnector(seed = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'rw-page-'));
  const configPath = path.join(dir, 'config.json');
  const key = seed.secret ?? randomBytes(24).toString('hex');
  const withKey = (init = {}) => ({ ...init, headers: { ...init.headers, Authorization: `Bearer ${key}` } });
  let lastError = '';
  // Another program can take the free port between the probe and the connector's listen.
  for (let attempt = 0; attempt < 5; attempt++) {
    const listen = `127.0.0.1:${await freePort()}`;
    await writeFile(configPath, JSON.stringify({ ...seed, listen, secret: key }));
    let proc;
    try {
      proc = await launch(configPath, listen, dir, withKey);
    } catch (err) {
      await rm(dir, { recursive: true, force: true });
      throw err;
    }
    if (proc.up === 'up') {
      const base = `http://${listen}`;
      keys.set(base, key);
      return {
        base, dir, configPath, listen, key,
        api: (p, init) => fetch(`${base}${p}`, withKey(init)),
        logText: () => readFile(path.join(dir, 'connector.log'), 'utf8').catch(() => ''),
        async config() {
          const r = await fetch(`${base}/api/config`, withKey());
          if (!r.ok) throw new Error(`GET /api/config: ${r.status}`);
          return r.json();
        },
        halt: () => proc.kill(),
        async resume() {
          proc = await launch(configPath, listen, dir, withKey);
          if (proc.up !== 'up') throw new Error(`the connector did not start again:\n${proc.stderr()}`);
        },
        async stop() {
          await proc.kill();
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    lastError = proc.stderr();
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error(`the connector did not start (${connectorPath}):\n${lastError}`);
}

// A program for exec actions that appends one line per run to a file: its arguments, each
// followed by a tab, written in one piece so that runs at the same moment do not mix.
export async function makeRecorder(dir) {
  const log = path.join(dir, 'runs.log');
  const program = path.join(dir, 'record.sh');
  await writeFile(program,
    '#!/bin/sh\n' +
    'line=""\n' +
    'for a in "$@"; do line="$line$a\t"; done\n' +
    `printf '%s\\n' "$line" >> '${log}'\n`,
    { mode: 0o755 });
  const runs = async () => {
    const text = await readFile(log, 'utf8').catch(() => '');
    return text.split('\n').filter((l) => l !== '').map((l) => l.split('\t').slice(0, -1));
  };
  return {
    program,
    runs,
    // Waits until at least n runs are recorded and returns all of them.
    async waitForRuns(n) {
      return eventually(async () => {
        const r = await runs();
        return r.length >= n ? r : null;
      }, `${n} run(s) of the recording program`);
    },
  };
}

// A site of its own on a loopback port, serving one page at "/" and 404 elsewhere.
export function servePage(html) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(html);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      base: `http://127.0.0.1:${server.address().port}`,
      close: () => new Promise((done) => { server.closeAllConnections?.(); server.close(done); }),
    }));
  });
}

export function launchBrowser(extraArgs = []) {
  // launch() gives every browser a fresh profile folder of its own.
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
}

// Opens the page as page mode does, with its key, and waits until its start request has been
// handled (the summary line is only filled then). Any report of the page's security policy fails
// the test: the page must run under it untouched.
export async function openPage(context, base) {
  const page = await context.newPage();
  watchPolicy(page);
  await page.goto(pageURL(base));
  await waitLoaded(page);
  return page;
}

// Records what the browser refuses on the page under its Content-Security-Policy; any such refusal
// fails the test file once its tests have run.
const policyViolations = [];
after(() => {
  assert.deepEqual(policyViolations, [], 'the page broke its own Content-Security-Policy');
});
export function watchPolicy(page) {
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) policyViolations.push(msg.text());
  });
}

export async function waitLoaded(page) {
  await page.waitForFunction(() => document.getElementById('summary').textContent !== '');
}

export async function unfold(page) {
  if (!(await page.locator('#adv').evaluate((d) => d.open))) await page.click('#adv > summary');
}

// Waits until the message area shows this text (a string, or a RegExp that it matches).
export async function waitToast(page, text) {
  const expected = text instanceof RegExp ? { source: text.source, flags: text.flags } : { text };
  await page.waitForFunction((e) => {
    const el = document.getElementById('toast');
    const shown = e.source === undefined ? el.textContent === e.text : new RegExp(e.source, e.flags).test(el.textContent);
    return shown && getComputedStyle(el).visibility === 'visible';
  }, expected);
}

// Clicks the simulate button and returns the report that the page gives of that call.
export async function simulate(page) {
  await page.locator('#test-result').evaluate((el) => { el.textContent = ''; });
  await page.click('#test');
  await page.waitForFunction(() => document.getElementById('test-result').textContent !== '');
  return page.textContent('#test-result');
}

export function card(page, i) {
  return page.locator('#actions .action').nth(i);
}

// The message area is emptied before a click, so that a message still showing from an earlier
// click cannot stand in for the one this click brings.
async function clearToast(page) {
  await page.locator('#toast').evaluate((el) => { el.textContent = ''; });
}

// Clicks and waits until the message area shows this text.
export async function clickForToast(page, selector, text) {
  await clearToast(page);
  await page.click(selector);
  await waitToast(page, text);
}

// Clicks the save button, waits for the message that the reply brings and returns the body that
// the page sent.
export async function saveAndCapture(page, text = 'Configuration enregistrée') {
  await clearToast(page);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/config'),
    page.click('#save'),
  ]);
  await waitToast(page, text);
  return JSON.parse(request.postData());
}

export async function ensureArtifactsDir() {
  await mkdir(artifactsDir, { recursive: true });
  return artifactsDir;
}

// axe-core, run inside the page through the debugging protocol (so that the page's own
// Content-Security-Policy does not stand in its way). Returns the violations of impact moderate
// or above, each as "rule: target, target..." for a readable failure.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) })));
  return violations.filter((v) => ['moderate', 'serious', 'critical'].includes(v.impact))
    .map((v) => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);
}

// Stores the page's language for an init script (pageWith, newContext) to find, as a choice made
// on an earlier visit.
export function storedLanguage(lang) {
  return `localStorage.setItem('rgwd.lang', ${JSON.stringify(lang)});`;
}

// Runs every closer, the last opened first, and throws the first error after all have run.
async function closeAll(closers) {
  let failure = null;
  for (const close of closers.reverse()) {
    try {
      await close();
    } catch (err) {
      failure ??= err;
    }
  }
  if (failure) throw failure;
}

// What a suite of browser tests shares: one connector, started on `seed` as startConnector takes
// it (or none with a null seed, for suites whose tests each start their own), and one browser,
// launched with `browserArgs` when a test first needs it. Everything that the fixture's functions
// open while a test runs is closed when that test ends; what they open outside a test (in a
// before hook), when the suite ends.
//   startConnector(seed): another connector.
//   newContext(options, init): a fresh browser context, with the options that browser.newContext
//     takes; the init script (a function or its source, see storedLanguage) runs before any page.
//   newPage(options, init): a blank page in a fresh context, for a test that goes somewhere itself.
//   pageWith(config, init, { connector, context, folded }): installs the configuration (its
//     actions and default country) through the API unless config is null, then opens the page as
//     openPage does on that connector (the suite's by default) in a fresh context (with the
//     `context` options and init), in place of the one of the previous pageWith, with the
//     technician's section unfolded unless `folded`.
export function pageFixture(seed = {}, { browserArgs = [] } = {}) {
  const f = { connector: null, browser: null, context: null };
  const suiteClosers = [];
  let testClosers = null;
  const closing = (close) => (testClosers ?? suiteClosers).push(close);
  let launched = null;
  const browser = () => {
    launched ??= launchBrowser(browserArgs).then((b) => { f.browser = b; return b; });
    return launched;
  };

  f.startConnector = async (s = {}) => {
    const connector = await startConnector(s);
    closing(() => connector.stop());
    return connector;
  };
  f.newContext = async (options = {}, init) => {
    const context = await (await browser()).newContext(options);
    closing(() => context.close());
    if (init) await context.addInitScript(init);
    return context;
  };
  f.newPage = async (options, init) => (await f.newContext(options, init)).newPage();
  f.pageWith = async (config, init, { connector = f.connector, context = {}, folded = false } = {}) => {
    if (config != null) {
      const r = await connector.api('/api/config', { method: 'POST', body: JSON.stringify(config) });
      assert.equal(r.status, 200, await r.text());
    }
    await f.context?.close();
    f.context = await f.newContext(context, init);
    const page = await openPage(f.context, connector.base);
    if (!folded) await unfold(page);
    return page;
  };

  before(async () => {
    if (seed) f.connector = await f.startConnector(seed);
  });
  beforeEach(() => { testClosers = []; });
  afterEach(async () => {
    const closers = testClosers;
    testClosers = null;
    await closeAll(closers);
  });
  after(async () => {
    try {
      if (launched) await (await launched.catch(() => null))?.close();
    } finally {
      await closeAll(suiteClosers);
    }
  });
  return f;
}
