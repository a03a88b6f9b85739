// The record of recent calls on the page: reports listed as they arrive without disturbing the
// technician's edits, what a simulated call did, and a status line that follows whether the
// connector answers.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import http from 'node:http';
import { describe, it } from 'node:test';
import {
  audit, card, makeRecorder, pageFixture, simulate, storedLanguage, unfold, waitToast,
} from './harness.mjs';

// A call report as the plugin sends it, with the Origin header of the page it runs in.
function report(connector, fields, origin) {
  const body = new URLSearchParams(fields).toString();
  return new Promise((resolve, reject) => {
    const req = http.request(`${connector.base}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...(origin ? { Origin: origin } : {}) },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(body);
  });
}

// The rows of the table as a reader sees them: one array of cell texts per call.
function rows(page) {
  return page.locator('#calls tbody tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.innerText.trim())));
}

describe('recent calls', () => {
  // Each test starts a connector of its own: the record of calls starts empty.
  const fixture = pageFixture(null);

  it('lists reports arriving while the page is open, keeping unsaved edits and focus', async () => {
    const connector = await fixture.startConnector({ allowed_origins: ['https://phone.example'] });
    const recorder = await makeRecorder(connector.dir);
    const r = await connector.api('/api/config', { method: 'POST', body: JSON.stringify({ actions: [
      { name: 'rec', type: 'exec', path: recorder.program, args: ['{number}'] },
      { name: 'web', type: 'url', states: ['ringing'], url: '' },
    ] }) });
    assert.equal(r.status, 200);

    const page = await fixture.pageWith(null, null, { connector, folded: true });
    await page.waitForFunction(() => !document.getElementById('calls-empty').hidden);
    assert.equal(await page.textContent('#calls-empty'), "Aucun appel pour l'instant : faites un appel de test, ou appelez ce poste.");
    assert.deepEqual(await page.locator('#calls th').allTextContents(), ['Heure', 'Numéro', 'Nom', 'Sens', 'État', 'Résultat']);
    // The section is outside the folded technician's section.
    assert.equal(await page.isVisible('#calls-h'), true);
    assert.equal(await page.locator('#adv').evaluate((d) => d.open), false);

    await unfold(page);
    const name = card(page, 0).locator('[data-f="name"]');
    await name.fill('rec, unsaved');
    await name.focus();

    assert.equal(await report(connector, { number: '0611223344', name: 'Ann Lee', direction: 'inbound' }, 'https://phone.example'), 204);
    assert.equal(await report(connector, { number: '0699', name: 'Eve', state: 'answered' }, 'https://evil.example'), 403);
    await page.waitForFunction(() => document.querySelectorAll('#calls tbody tr').length === 2);
    await recorder.waitForRuns(1);

    const entries = (await (await connector.api('/api/calls')).json()).calls;
    const times = await page.evaluate((ts) => ts.map((s) => new Date(s).toLocaleTimeString('fr', { hour: '2-digit', minute: '2-digit', second: '2-digit' })),
      entries.map((e) => e.time));
    assert.deepEqual(await rows(page), [
      [times[0], '0699', 'Eve', 'entrant', 'décroché', 'Refusé : origine non autorisée (https://evil.example)'],
      [times[1], '0611223344', 'Ann Lee', 'entrant', 'sonnerie',
        `rec : lancée — ${recorder.program} 0611223344\nweb : échec — URL vide`],
    ]);
    assert.equal(await page.locator('#calls-live').getAttribute('role'), 'status');
    assert.match(await page.textContent('#calls-live'), /Nouvel appel : 0699 Eve — Refusé.*Nouvel appel : 0611223344 Ann Lee — rec : lancée/);

    // The edit and the focus are where they were.
    assert.equal(await name.inputValue(), 'rec, unsaved');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true);

    await page.selectOption('#lang', 'en');
    assert.deepEqual(await page.locator('#calls th').allTextContents(), ['Time', 'Number', 'Name', 'Direction', 'State', 'Result']);
    assert.deepEqual((await rows(page))[0].slice(1), ['0699', 'Eve', 'inbound', 'answered', 'Refused: origin not allowed (https://evil.example)']);
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'rec, unsaved');
  });

  it('marks an action whose program ended with a status other than 0 or by a signal as failed, in both languages', async () => {
    const connector = await fixture.startConnector({ actions: [
      { name: 'ok', type: 'exec', path: '/bin/true' },
      { name: 'false', type: 'exec', path: '/bin/false' },
      { name: 'killed', type: 'exec', path: '/bin/sh', args: ['-c', 'kill -KILL $$'] },
    ] });
    const page = await fixture.pageWith(null, null, { connector, folded: true });
    assert.equal(await report(connector, { number: '0611223344', name: 'Ann' }), 204);
    // Each program's end reaches the record after the call, and the page with the next poll.
    const lines = () => page.locator('#calls tbody tr:first-child li').evaluateAll((l) => l.map((li) => [li.textContent, li.className]));
    await page.waitForFunction(() => document.querySelectorAll('#calls tbody li.failed').length === 2);
    const [entry] = (await (await connector.api('/api/calls')).json()).calls;
    assert.deepEqual(entry.actions.map((a) => a.exit), ['status 0', 'status 1', 'signal 9']);
    const killed = entry.actions[2].target;
    assert.deepEqual(await lines(), [
      ['ok : lancée — /bin/true', ''],
      ["false : échec — le programme s'est terminé avec le code 1 — /bin/false", 'failed'],
      [`killed : échec — le programme a été arrêté par le signal 9 — ${killed}`, 'failed'],
    ]);
    await page.selectOption('#lang', 'en');
    assert.deepEqual(await lines(), [
      ['ok: ran — /bin/true', ''],
      ['false: failed — the program ended with status 1 — /bin/false', 'failed'],
      [`killed: failed — the program was ended by signal 9 — ${killed}`, 'failed'],
    ]);
  });

  it('gives the connector\'s errors in the page\'s language, its own text in the title', async () => {
    const connector = await fixture.startConnector({});
    // A folder cannot be started; a file that is no program gets another error.
    const text = `${connector.dir}/notes.txt`;
    await writeFile(text, 'not a program\n', { mode: 0o755 });
    assert.equal((await connector.api('/api/config', { method: 'POST', body: JSON.stringify({ actions: [
      { name: 'missing', type: 'exec', path: '/nonexistent/crm', args: ['{number}'] },
      { name: 'folder', type: 'exec', path: connector.dir },
      { name: 'text', type: 'exec', path: text },
      { name: 'web', type: 'url', url: '' },
    ] }) })).status, 200);
    assert.equal(await report(connector, { number: '0611', name: 'Ann' }), 204);
    const [entry] = (await (await connector.api('/api/calls')).json()).calls;
    const errs = entry.actions.map((a) => a.err);
    assert.deepEqual(errs, ['start "/nonexistent/crm": no such file or directory', `start "${connector.dir}": permission denied`,
      `start "${text}": exec format error`, 'url action "web": empty url']);
    // The page goes by the code of each error and the values it names, never by its English text.
    assert.deepEqual(entry.actions.map((a) => [a.code, a.values]), [['not_found', { program: '/nonexistent/crm' }],
      ['denied', { program: connector.dir }], ['not_program', { program: text }], ['empty_url', undefined]]);
    const page = await fixture.pageWith(null, null, { connector, folded: true });
    await page.waitForFunction(() => document.querySelectorAll('#calls tbody li').length === 4);
    const lines = () => page.locator('#calls tbody li').evaluateAll((l) => l.map((li) => [li.textContent, li.querySelector('.translated')?.title]));
    const original = (text) => `Texte du connecteur : ${text}`;
    assert.deepEqual(await lines(), [
      ['missing : échec — programme introuvable : /nonexistent/crm', original(errs[0])],
      [`folder : échec — accès refusé au programme ${connector.dir}`, original(errs[1])],
      [`text : échec — ce fichier n'est pas un programme : ${text}`, original(errs[2])],
      ['web : échec — URL vide', original(errs[3])],
    ]);
    await page.selectOption('#lang', 'en');
    assert.deepEqual((await lines()).map(([text, title]) => [text, title.startsWith("The connector's text: ")]), [
      ['missing: failed — program not found: /nonexistent/crm', true],
      [`folder: failed — permission denied to start ${connector.dir}`, true],
      [`text: failed — this file is not a program: ${text}`, true],
      ['web: failed — empty URL', true],
    ]);
  });

  it('tells a failed action by its code and values, and shows the connector\'s text without a code it knows', async () => {
    const connector = await fixture.startConnector({});
    const failed = (action, code, values, err) => ({ action, type: 'exec', result: 'failed', err, code, values });
    // Each record of a failed action, then its line in French and in English (the values that came
    // with the call as written, each in its <bdi>) and the title, the connector's own text, when
    // the line is translated.
    const cases = [
      [failed('a', 'not_found', { program: '/x/crm' }, 'start "/x/crm": no such file or directory'),
        'a : échec — programme introuvable : /x/crm', 'a: failed — program not found: /x/crm', ['a', '/x/crm'], true],
      [failed('b', 'option_from_caller', { element: '2', text: '-e\u202e' }, 'argument 2 would begin with "-e"'),
        'b : échec — refusé : l\'argument 2 commencerait par « -e\\u202e » venu de l\'appel',
        'b: failed — refused: argument 2 would begin with "-e\\u202e" from the call', ['b', '-e\\u202e'], true],
      [failed('c', 'option_from_caller', { element: 'program', text: '--x' }, 'the program would begin with "--x"'),
        'c : échec — refusé : le programme commencerait par « --x » venu de l\'appel',
        'c: failed — refused: the program would begin with "--x" from the call', ['c', '--x'], true],
      [{ ...failed('url', 'option_from_caller', { element: 'url', text: 'javascript:' }, 'the URL would begin with "javascript:"'), type: 'url' },
        'url : échec — refusé : l\'URL commencerait par « javascript: » venu de l\'appel',
        'url: failed — refused: the URL would begin with "javascript:" from the call', ['url', 'javascript:'], true],
      [failed('d', 'dir_not_found', { program: '/bin/p', dir: '/no\u200bpe' }, 'start "/bin/p": working folder "/nope": not a directory'),
        'd : échec — dossier de travail introuvable : /no\\u200bpe', 'd: failed — working directory not found: /no\\u200bpe', ['d', '/no\\u200bpe'], true],
      [failed('e', 'start_failed', { program: '/bin/p' }, 'start "/bin/p": text file busy'),
        'e : échec — le programme /bin/p n\'a pas pu démarrer', 'e: failed — the program /bin/p could not be started', ['e', '/bin/p'], true],
      [{ ...failed('f', 'open_failed', {}, 'xdg-open: status 4'), type: 'url' },
        'f : échec — l\'URL n\'a pas pu être ouverte', 'f: failed — the URL could not be opened', ['f'], true],
      [failed('g', 'empty_path', undefined, 'exec action "g": empty path'),
        'g : échec — chemin du programme vide', 'g: failed — empty program path', ['g'], true],
      // A code that the page does not know, one without a value that its text names, and none.
      [failed('h', 'what_is_new', { program: '/bin/p' }, 'a reason of tomorrow'),
        'h : échec — a reason of tomorrow', 'h: failed — a reason of tomorrow', ['h', 'a reason of tomorrow'], false],
      [failed('i', 'not_found', {}, 'start "/bin/q": no such file'),
        'i : échec — start "/bin/q": no such file', 'i: failed — start "/bin/q": no such file', ['i', 'start "/bin/q": no such file'], false],
      [failed('j', undefined, undefined, 'start "/bin/q": permission denied'),
        'j : échec — start "/bin/q": permission denied', 'j: failed — start "/bin/q": permission denied', ['j', 'start "/bin/q": permission denied'], false],
    ];
    const record = JSON.stringify({ calls: [{
      time: new Date().toISOString(), number: '0611', name: 'Ann', direction: 'inbound', state: 'ringing', origin: '',
      source: 'plugin', outcome: 'ran', actions: cases.map(([a]) => a),
    }] });
    const page = await fixture.pageWith(null, null, { connector, folded: true });
    await page.route('**/api/calls', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: record }));
    await page.waitForFunction((n) => document.querySelectorAll('#calls tbody li').length === n, cases.length);
    const lines = () => page.locator('#calls tbody li').evaluateAll((l) => l.map((li) => ({
      text: li.textContent, bdi: Array.from(li.querySelectorAll('bdi'), (b) => b.textContent), title: li.querySelector('.translated')?.title ?? null,
    })));
    const shown = (text) => text.replace(/\u202e/g, '\\u202e').replace(/\u200b/g, '\\u200b');
    assert.deepEqual(await lines(), cases.map(([a, fr, , bdi, translated]) => ({
      text: fr, bdi, title: translated ? `Texte du connecteur : ${shown(a.err)}` : null,
    })));
    await page.selectOption('#lang', 'en');
    assert.deepEqual(await lines(), cases.map(([a, , en, bdi, translated]) => ({
      text: en, bdi, title: translated ? `The connector's text: ${shown(a.err)}` : null,
    })));
    // Every line is marked as a failure.
    assert.equal(await page.locator('#calls tbody li.failed').count(), cases.length);
  });

  it('keeps the settings close under 23 calls, with numbers and a 2 KiB name on one line each', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'missing', type: 'exec', path: '/nonexistent/crm' }] });
    const long = 'Zoé Lefèvre-Dupont '.repeat(108);
    for (let i = 0; i < 22; i++) assert.equal(await report(connector, { number: `+33 1 45 67 89 ${String(i).padStart(2, '0')}`, name: 'Ann' }), 204);
    assert.equal(await report(connector, { number: '+33 1 45 67 89 01', name: long }), 204);
    // The record keeps the start of a long name; the page shows that on one line.
    const kept = (await (await connector.api('/api/calls')).json()).calls[0].name;
    assert.ok(kept.length > 200, kept);
    const page = await fixture.pageWith(null, null,
      { connector, context: { viewport: { width: 900, height: 800 } }, folded: true });
    await page.waitForFunction(() => document.querySelectorAll('#calls tbody tr').length === 23);
    const layout = await page.evaluate(() => {
      const cells = (col) => Array.from(document.querySelectorAll(`#calls tbody td:nth-child(${col})`));
      // Whether a cell's text lies on one line (the cell itself is as high as its row).
      const oneLine = (td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return range.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(td).lineHeight);
      };
      const name = cells(3)[0];
      return {
        settingsTop: document.querySelector('#adv').getBoundingClientRect().top,
        viewport: window.innerHeight,
        scrolls: document.getElementById('calls-scroll').scrollHeight > document.getElementById('calls-scroll').clientHeight,
        focusable: document.getElementById('calls-scroll').tabIndex === 0,
        numbersOneLine: cells(2).every(oneLine),
        numberTitles: cells(2).every((td) => td.title === td.textContent),
        nameOneLine: oneLine(name),
        nameTitle: name.title,
        nameClipped: name.scrollWidth > name.clientWidth,
      };
    });
    assert.ok(layout.settingsTop < layout.viewport, `the settings begin ${layout.settingsTop} px down`);
    assert.deepEqual({ ...layout, settingsTop: undefined, viewport: undefined }, {
      settingsTop: undefined, viewport: undefined, scrolls: true, focusable: true,
      numbersOneLine: true, numberTitles: true, nameOneLine: true, nameTitle: kept, nameClipped: true,
    });
    // A narrow window lays each call out as a block of lines: the number still keeps to one.
    await page.setViewportSize({ width: 380, height: 800 });
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#calls tbody td:nth-child(2) bdi'))
      .every((bdi) => bdi.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(bdi).lineHeight))), true);
    await page.setViewportSize({ width: 900, height: 800 });
    assert.deepEqual(await audit(page), []);
  });

  it('marks a report whose direction or state is none of the page\'s words, naming them', async () => {
    const connector = await fixture.startConnector({});
    const expects = ' Le connecteur attend inbound ou outbound comme sens, ringing ou answered comme état.';
    const cases = [
      { fields: { direction: 'entrant', state: 'sonnerie' }, says: `Mots inconnus : sens « entrant », état « sonnerie ».${expects}` },
      { fields: { direction: 'inbound', state: 'sonne' }, says: `Mots inconnus : état « sonne ».${expects}` },
      { fields: { direction: 'outbound', state: 'answered' }, says: null },
    ];
    for (const c of cases) assert.equal(await report(connector, { number: '0611', name: 'Ann', ...c.fields }), 204);
    const page = await fixture.pageWith(null, null, { connector, folded: true });
    await page.waitForFunction((n) => document.querySelectorAll('#calls tbody tr').length === n, cases.length);
    // Newest first: the rows in the reverse order of the reports.
    const marks = () => page.locator('#calls tbody tr').evaluateAll((trs) => trs.map((tr) => tr.querySelector('li.unknown')?.textContent ?? null));
    assert.deepEqual(await marks(), cases.map((c) => c.says).reverse());
    await page.selectOption('#lang', 'en');
    assert.equal((await marks())[cases.length - 1],
      'Unknown words: direction "entrant", state "sonnerie". The connector expects inbound or outbound as the direction, ringing or answered as the state.');
  });

  it('reports what a simulated call did, in French and English', async () => {
    const connector = await fixture.startConnector({});
    const recorder = await makeRecorder(connector.dir);
    const r = await connector.api('/api/config', { method: 'POST', body: JSON.stringify({ actions: [
      { name: 'rec', type: 'exec', states: ['ringing'], path: recorder.program, args: ['{number}'] },
      { name: 'no path', type: 'exec', states: ['ringing'] },
      { name: 'odd', type: 'ftp', states: ['ringing'] },
    ] }) });
    assert.equal(r.status, 200);
    const cases = [
      { lang: 'fr', state: 'ringing', edit: false,
        says: 'Appel simulé : 1 action lancée. En échec : « no path » (chemin du programme vide), « odd » (type inconnu « ftp »).' },
      { lang: 'fr', state: 'answered', edit: false, says: 'Appel simulé : aucune action ne correspond à cet appel (entrant, décroché).' },
      { lang: 'fr', state: 'answered', edit: true,
        says: "Appel simulé : aucune action ne correspond à cet appel (entrant, décroché). Les modifications non enregistrées ne sont pas utilisées tant qu'elles ne sont pas enregistrées." },
      { lang: 'en', state: 'ringing', edit: false,
        says: 'Simulated call: 1 action ran. Failed: "no path" (empty program path), "odd" (unknown type "ftp").' },
      { lang: 'en', state: 'answered', edit: true,
        says: 'Simulated call: no action matched this call (inbound, answered). Unsaved edits are not used until saved.' },
    ];
    for (const c of cases) {
      const page = await fixture.pageWith(null, storedLanguage(c.lang), { connector });
      // An unsaved edit that would make the call match: it must not count.
      if (c.edit) await card(page, 0).locator('input[value="answered"]').check();
      await page.selectOption('#t-state', c.state);
      assert.equal(await simulate(page), c.says, JSON.stringify(c));
    }
    // The two ringing calls ran the saved program; the answered ones, edited or not, nothing.
    assert.equal((await recorder.waitForRuns(2)).length, 2);
  });

  it('says when the connector cannot be reached, in both languages, and recovers by itself', async () => {
    const connector = await fixture.startConnector({ actions: [{ name: 'a', type: 'url', url: 'https://a.example/' }] });
    const page = await fixture.pageWith(null, null, { connector });
    await card(page, 0).locator('[data-f="name"]').fill('kept');
    const status = () => page.textContent('#status');
    assert.equal(await status(), 'Connecteur actif');

    await connector.halt();
    const down = "Connecteur injoignable : il ne répond pas. Vérifiez qu'il tourne ; la page reprendra d'elle-même.";
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, down);
    assert.equal(await page.locator('#status-line').getAttribute('role'), 'status');
    await page.click('#save');
    await waitToast(page, down);
    assert.equal(await simulate(page), down);
    await page.selectOption('#lang', 'en');
    const downEn = 'Connector cannot be reached: it does not answer. Check that it is running; the page will recover by itself.';
    assert.equal(await status(), downEn);
    assert.equal(await simulate(page), downEn);

    await connector.resume();
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Connector running');
    // What the test button said while it could not be reached is gone with it.
    await page.waitForFunction(() => document.getElementById('test-result').textContent === '');
    assert.equal(await card(page, 0).locator('[data-f="name"]').inputValue(), 'kept');
  });
});
