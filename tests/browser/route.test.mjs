// The page route: "/" (whatever the method or query) serves the built-in page byte for byte;
// every other path that no route takes is a 404.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { before, describe, it } from 'node:test';
import { pageFile, pageFixture } from './harness.mjs';

describe('page route', () => {
  // Only the connector: no test here opens a page, so the browser is never launched.
  const fixture = pageFixture({ actions: [] });
  let pageBytes;
  before(async () => {
    pageBytes = await readFile(pageFile);
  });

  for (const [method, target] of [['GET', '/'], ['POST', '/'], ['GET', '/?x=1'], ['POST', '/?lang=en&x']]) {
    it(`${method} ${target} answers the page file unchanged`, async () => {
      const r = await fetch(fixture.connector.base + target, { method, body: method === 'POST' ? 'a=1' : undefined });
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
      const body = Buffer.from(await r.arrayBuffer());
      assert.ok(body.equals(pageBytes), `body differs from ${pageFile} (${body.length} vs ${pageBytes.length} bytes)`);
    });
  }

  for (const target of ['/index.html', '/favicon.ico', '/hello/', '/api/config/', '/Index.html', '/x?y=/']) {
    it(`GET ${target} is 404 page not found`, async () => {
      const r = await fetch(fixture.connector.base + target);
      assert.equal(r.status, 404);
      assert.match(r.headers.get('content-type'), /^text\/plain/);
      assert.equal(await r.text(), '404 page not found\n');
    });
  }
});
