// The texts that come with a call (number, name, origin, direction, state, and what its actions
// did) as the recent calls show them: each in a <bdi> of its own, with every character other than
// a letter, mark, number, punctuation, symbol or the ASCII space escaped as the connector's log
// writes it. A direction override or an invisible character cannot make one caller pass for
// another.
import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, it } from 'node:test';
import { makeRecorder, pageFixture } from './harness.mjs';

// A call report as the plugin sends it. Node writes header values as Latin-1, so the Origin is
// handed over as the Latin-1 spelling of its UTF-8 bytes to reach the connector as UTF-8; the body
// goes as bytes, since a text body would have the headers written in its encoding.
function report(connector, fields, origin) {
  const body = Buffer.from(new URLSearchParams(fields).toString());
  return new Promise((resolve, reject) => {
    const req = http.request(`${connector.base}/call`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded',
        Origin: Buffer.from(origin, 'utf8').toString('latin1'),
      },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(body);
  });
}

// What the newest row of the table shows, cell by cell: the text a reader sees (innerText), the
// texts of its <bdi> elements, and its characters in the order Chromium lays them out on the
// screen: left to right on each line, lines top to bottom and put end to end, without white space
// (where a narrow column wraps a text is the page's layout) and without characters that take no
// room.
function newestRow(page) {
  return page.locator('#calls tbody tr').first().evaluate((tr) => {
    const laidOut = (el) => {
      const glyphs = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        let at = 0;
        for (const ch of node.data) {
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + ch.length);
          const r = range.getBoundingClientRect();
          if (r.width > 0 && !/\s/.test(ch)) glyphs.push({ ch, x: r.left, y: (r.top + r.bottom) / 2, bottom: r.bottom });
          at += ch.length;
        }
      }
      glyphs.sort((a, b) => a.y - b.y);
      const lines = [];
      for (const g of glyphs) {
        const line = lines[lines.length - 1];
        if (line && g.y < line.bottom) line.glyphs.push(g);
        else lines.push({ bottom: g.bottom, glyphs: [g] });
      }
      return lines.map((l) => l.glyphs.sort((a, b) => a.x - b.x).map((g) => g.ch).join('')).join('');
    };
    return Array.from(tr.cells, (td) => ({
      text: td.innerText.trim(),
      bdi: Array.from(td.querySelectorAll('bdi'), (b) => b.textContent),
      laidOut: laidOut(td),
      lines: Array.from(td.querySelectorAll('li'), (li) => ({
        text: li.innerText.trim(), bdi: Array.from(li.querySelectorAll('bdi'), (b) => b.textContent),
      })),
    }));
  });
}

const NUMBER = 1;
const NAME = 2;
const DIRECTION = 3;
const STATE = 4;
const RESULT = 5;

// Any character that the page must not show as it is: not a letter, mark, number, punctuation or
// symbol, and not a space or the line break between the lines of a cell.
const hidden = /[^\p{L}\p{M}\p{N}\p{P}\p{S} \n]/u;

describe('texts of a call shown as written', () => {
  const fixture = pageFixture({ allowed_origins: ['https://phone.example'] });

  // Opens the page and waits for a reply of the record that it has taken in, so that every call
  // made afterwards is one that the page announces as new.
  async function openPage(config) {
    const page = await fixture.pageWith(config);
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/calls');
    return page;
  }

  // Waits until the table holds n rows and returns the newest one and the announcement.
  async function rowAfter(page, n) {
    await page.waitForFunction((count) => document.querySelectorAll('#calls tbody tr').length === count, n);
    const live = await page.locator('#calls-live').evaluate((el) => ({
      text: el.textContent, bdi: Array.from(el.querySelectorAll('bdi'), (b) => b.textContent),
    }));
    return { cells: await newestRow(page), live };
  }

  async function recorded() {
    return (await (await fixture.connector.api('/api/calls')).json()).calls.length;
  }

  it('shows numbers and names escaped and isolated, never as their controls make them look', async () => {
    const cases = [
      { what: 'right-to-left override', number: '\u202e8765432160', name: '\u202eknaB ruoY',
        shows: ['\\u202e8765432160', '\\u202eknaB ruoY'], never: ['0612345678', 'Your Bank'] },
      { what: 'tab and zero-width space', number: '06\u200b12345678', name: 'Ann\tLee\u200b',
        shows: ['06\\u200b12345678', 'Ann\\tLee\\u200b'], never: ['0612345678', 'Ann Lee'] },
      { what: 'isolates, a no-break space and a right-to-left mark',
        number: '\u2067+33\u00a06\u2069', name: 'Eve\u200f Adams\u2066',
        shows: ['\\u2067+33\\u00a06\\u2069', 'Eve\\u200f Adams\\u2066'] },
      { what: 'controls with a letter escape, other controls, a tag character',
        number: '06\u0001\u007f\u0085', name: 'a\u0007\b\f\n\r\v\u{e0041}z',
        shows: ['06\\x01\\x7f\\u0085', 'a\\a\\b\\f\\n\\r\\v\\U000e0041z'] },
      { what: 'plain texts', number: '06 12 34 56 78', name: 'Dupont & Fils',
        shows: ['06 12 34 56 78', 'Dupont & Fils'] },
      { what: 'marks, symbols, markup and a backslash', number: '+33 (0)6-12', name: 'Zoë 😀 <b>C:\\tmp</b>',
        shows: ['+33 (0)6-12', 'Zoë 😀 <b>C:\\tmp</b>'] },
      // Right-to-left letters are printable: shown unchanged, laid out by their own direction.
      { what: 'right-to-left script', number: '٠٦١٢', name: 'דוד לוי', shows: ['٠٦١٢', 'דוד לוי'], rtl: true },
    ];
    const page = await openPage({ actions: [] });
    let n = await recorded();
    for (const c of cases) {
      const r = await fixture.connector.api('/api/test', { method: 'POST', body: JSON.stringify({ number: c.number, name: c.name }) });
      assert.equal(r.status, 204, `${c.what}: ${await r.text()}`);
      const { cells, live } = await rowAfter(page, ++n);
      const [number, name] = c.shows;
      for (const [i, expected] of [[NUMBER, number], [NAME, name]]) {
        const cell = cells[i];
        assert.equal(cell.text, expected, c.what);
        assert.deepEqual(cell.bdi, [expected], c.what);
        assert.doesNotMatch(cell.text, hidden, c.what);
        if (!c.rtl) assert.equal(cell.laidOut, expected.replace(/ /g, ''), c.what);
      }
      for (const spoof of c.never ?? []) {
        for (const cell of cells) assert.equal(cell.laidOut.includes(spoof.replace(/ /g, '')), false, `${c.what}: ${spoof} in ${cell.laidOut}`);
      }
      assert.equal(live.text, `Nouvel appel : ${number} ${name} — Aucune action ne correspond`, c.what);
      assert.deepEqual(live.bdi, [number, name], c.what);
    }
  });

  it('shows action names, types, errors, targets, origins, directions and states as written', async () => {
    const recorder = await makeRecorder(fixture.connector.dir);
    const page = await openPage({ actions: [
      { name: 'rec\u202e', type: 'exec', path: recorder.program, args: ['{name}'] },
      { name: 'no\u200bpath', type: 'exec' },
      { name: 'odd', type: 'f\u202etp' },
    ] });
    let n = await recorded();

    const r = await fixture.connector.api('/api/test', { method: 'POST', body: JSON.stringify({ number: '\u202e8765432160', name: '\u202eknaB ruoY' }) });
    assert.equal(r.status, 204, await r.text());
    const ran = await rowAfter(page, ++n);
    await recorder.waitForRuns(1);
    const [target, ...others] = ran.cells[RESULT].lines;
    assert.equal(target.bdi.length, 2, JSON.stringify(target));
    assert.equal(target.bdi[0], 'rec\\u202e');
    assert.equal(target.bdi[1].startsWith(recorder.program), true, target.bdi[1]);
    assert.equal(target.bdi[1].includes('\\u202eknaB ruoY'), true, target.bdi[1]);
    assert.equal(target.text, `rec\\u202e : lancée — ${target.bdi[1]}`);
    assert.deepEqual(others, [
      { text: 'no\\u200bpath : échec — chemin du programme vide', bdi: ['no\\u200bpath'] },
      { text: 'odd : type inconnu « f\\u202etp »', bdi: ['odd', 'f\\u202etp'] },
    ]);
    assert.doesNotMatch(ran.cells[RESULT].text, hidden);
    assert.equal(ran.cells[RESULT].laidOut.includes('YourBank'), false, ran.cells[RESULT].laidOut);
    assert.equal(ran.live.text, `Nouvel appel : \\u202e8765432160 \\u202eknaB ruoY — ${target.text} ; ${others[0].text} ; ${others[1].text}`);

    // A report from a page that is not allowed, with a direction and a state the page has no word for.
    const origin = 'https://\u202emoc.knab';
    assert.equal(await report(fixture.connector, { number: '0699', name: 'Eve', direction: 'in\u202ebound', state: 'ring\u200bing' }, origin), 403);
    const refused = await rowAfter(page, ++n);
    assert.deepEqual(refused.cells[DIRECTION].bdi, ['in\\u202ebound']);
    assert.deepEqual(refused.cells[STATE].bdi, ['ring\\u200bing']);
    assert.deepEqual(refused.cells[RESULT].lines, [
      { text: 'Refusé : origine non autorisée (https://\\u202emoc.knab)', bdi: ['https://\\u202emoc.knab'] },
    ]);
    for (const cell of refused.cells) assert.doesNotMatch(cell.text, hidden);
    assert.deepEqual(refused.live.bdi, ['0699', 'Eve', 'https://\\u202emoc.knab']);

    // Directions and states the page knows are its own words, in no <bdi>.
    assert.deepEqual([ran.cells[DIRECTION], ran.cells[STATE]].map((c) => [c.text, c.bdi]), [['entrant', []], ['sonnerie', []]]);
  });
});
