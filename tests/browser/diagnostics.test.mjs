// The diagnostics strip: folded at first, it tells what runs and where (version, address, files,
// start) and when the plugin last said hello and last reported a call, from the connector's own
// account, in the page's language.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { describe, it } from 'node:test';
import { pageFixture } from './harness.mjs';

// A request as the plugin sends it, with the Origin header of the page it runs in.
function plugin(connector, route, origin, fields = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${connector.base}${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: origin },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(new URLSearchParams(fields).toString());
  });
}

// The strip as a reader sees it: each term with its value.
function strip(page) {
  return page.locator('#diag-list dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
}

describe('diagnostics', () => {
  const fixture = pageFixture();

  it('shows what runs and where, and the last handshake and report or that there was none', async () => {
    const { connector } = fixture;
    const page = await fixture.pageWith({ actions: [] });
    assert.equal(await page.locator('#diag').evaluate((d) => d.open), false);
    await page.click('#diag > summary');
    await page.waitForFunction(() => document.querySelectorAll('#diag-list dt').length > 0);
    const status = await (await connector.api('/api/status')).json();
    assert.match(status.version, /^\d+\.\d+\.\d+/);
    const when = (iso, lang) => page.evaluate(([t, l]) => new Date(t).toLocaleString(l, { dateStyle: 'short', timeStyle: 'medium' }), [iso, lang]);
    assert.deepEqual(await strip(page), [
      ['Version', status.version],
      ["Adresse d'écoute", connector.listen],
      ['Fichier de configuration', connector.configPath],
      ['Journal', path.join(connector.dir, 'connector.log')],
      ['Démarré', await when(status.started, 'fr')],
      ['Dernière prise de contact du module', 'jamais depuis le démarrage'],
      ['Dernier appel signalé', 'jamais depuis le démarrage'],
    ]);

    await page.selectOption('#lang', 'en');
    assert.deepEqual((await strip(page)).map(([term]) => term),
      ['Version', 'Listen address', 'Configuration file', 'Log file', 'Started', 'Last plugin handshake', 'Last call report']);
    assert.equal((await strip(page))[5][1], 'never since start');

    assert.equal(await plugin(connector, '/hello', 'https://phone.example'), 204);
    assert.equal(await plugin(connector, '/call', 'https://phone.example', { number: '0611', name: 'Ann' }), 204);
    // The strip follows while it is open.
    await page.waitForFunction(() => !document.getElementById('diag-list').textContent.includes('never'));
    const seen = await (await connector.api('/api/status')).json();
    assert.equal(seen.last_hello.origin, 'https://phone.example');
    assert.deepEqual((await strip(page)).slice(5), [
      ['Last plugin handshake', `${await when(seen.last_hello.time, 'en')}, origin https://phone.example`],
      ['Last call report', await when(seen.last_report.time, 'en')],
    ]);
  });
});
