// How the page presents itself: the folding section closed at start and working from the
// keyboard, a name for every control as a screen reader hears it, visible focus, and screenshots
// of both languages, folded and unfolded, under test-artifacts/ for a person to look at.
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import {
  audit, card, ensureArtifactsDir, pageFixture, simulate, storedLanguage, unfold, waitLoaded,
} from './harness.mjs';

const seed = {
  default_country: '33',
  actions: [
    { name: 'Fiche client', type: 'exec', states: ['ringing'], directions: ['inbound'],
      path: 'C:\\CRM\\crm.exe', dir: 'C:\\CRM', args: ['AppelDe={number}', '/nom={name}'] },
    { name: 'CRM web', type: 'url', states: ['answered'], directions: ['inbound', 'outbound'],
      url: 'https://crm.example.com/lookup?tel={e164}&src=ringward' },
  ],
};

// The roles Chromium gives inputs, selectors, boxes, buttons and the folding section's heading.
const CONTROL_ROLES = new Set(['textbox', 'combobox', 'checkbox', 'button', 'DisclosureTriangle']);

// Opens the diagnostics strip and waits until it shows what the connector told.
async function openDiagnostics(page) {
  await page.click('#diag > summary');
  await page.waitForFunction(() => document.querySelectorAll('#diag-list dt').length > 0);
}

describe('look and accessibility', () => {
  const fixture = pageFixture(seed);
  before(async () => {
    const { connector } = fixture;
    // One simulated call, so that the recent calls show in every picture and audit (its program
    // does not exist here, so the table also shows a failure).
    const r = await connector.api('/api/test', { method: 'POST', body: JSON.stringify({ number: '0612345678', name: 'Zoé Martin' }) });
    assert.equal(r.status, 204);
    // And a report in words the page does not know, which its row marks.
    const odd = await fetch(`${connector.base}/call`, { method: 'POST', body: new URLSearchParams({ number: '0611', name: 'Ann', direction: 'entrant' }) });
    assert.equal(odd.status, 204);
  });

  it('opens folded, unfolds from the keyboard, and shows where the focus is', async () => {
    const page = await fixture.pageWith(null, null, { folded: true });
    const marker = () => page.evaluate(() => getComputedStyle(document.querySelector('#adv > summary'), '::before').content);
    assert.equal(await page.locator('#adv').evaluate((d) => d.open), false);
    // The glyph is shown, with an empty alternative text so that it is not part of the name.
    assert.equal(await marker(), '"▸" / ""');
    assert.equal(await page.locator('#country').isVisible(), false);

    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'lang');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SUMMARY');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#adv').evaluate((d) => d.open), true);
    assert.equal(await marker(), '"▾" / ""');

    // Into the country input: the focused field is marked by the accent border.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'country');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).borderTopColor), 'rgb(37, 99, 235)');

    // Adding from the keyboard lands in the new card's name.
    await page.focus('#add');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.value), 'Nouvelle action');
    // A card starts with its heading's fold button; delete is its last control.
    const order = await page.evaluate(() => Array.from(document.querySelectorAll('#actions .action')[2]
      .querySelectorAll('button, input, select'), (el) => el.className || el.getAttribute('data-f') || el.type));
    assert.equal(order[0], 'fold');
    assert.equal(order.at(-1), 'del');
    // Deleting the card leaves the focus on the undo button, and undoing on the card again.
    await page.focus('#actions .action:nth-of-type(3) [data-del]');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-undo')), true);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'fold');
    assert.equal(await page.locator('#actions .action').count(), 3);
  });

  it('gives every control a name a screen reader can announce', async () => {
    const page = await fixture.pageWith(null);
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = nodes.filter((n) => !n.ignored && CONTROL_ROLES.has(n.role?.value));
    // 2 cards × (name, type, 4 boxes, path, dir, args, url, delete) minus the hidden block of each,
    // plus language, section, country, 4 test controls, add, simulate, save.
    assert.ok(controls.length >= 25, `only ${controls.length} controls found`);
    const unnamed = controls.filter((n) => !(n.name?.value ?? '').trim()).map((n) => n.role.value);
    assert.deepEqual(unnamed, []);
    const names = controls.map((n) => n.name.value);
    for (const expected of ['language', 'Numéro', "Nom de l'appelant", "Nom de l'action", 'Direction', 'État', 'Chemin du programme',
      'Dossier de travail (facultatif)', 'Arguments (séparés par des espaces)', 'URL', 'ça sonne', 'sortant']) {
      assert.ok(names.includes(expected), `no control named ${expected}: ${names.join(' | ')}`);
    }
    // The labels are tied to their inputs, not just placed above them.
    assert.equal(await page.getByLabel('Indicatif pays par défaut (pour {e164}, ex. 33)').inputValue(), '33');
    assert.equal(await page.getByLabel('language').inputValue(), 'fr');
  });

  it('takes screenshots in both languages, folded and unfolded', async () => {
    const dir = await ensureArtifactsDir();
    const page = await fixture.pageWith(null, null, { context: { viewport: { width: 900, height: 700 } }, folded: true });
    for (const lang of ['fr', 'en']) {
      if (lang === 'en') {
        await page.selectOption('#lang', 'en');
        await page.reload();
        await waitLoaded(page);
      }
      const folded = path.join(dir, `page-${lang}-folded.png`);
      await page.screenshot({ path: folded, fullPage: true });
      await unfold(page);
      await simulate(page);
      await page.screenshot({ path: path.join(dir, `page-${lang}-unfolded.png`), fullPage: true });
      // The header spans the window; the column is centred and no wider than 680 px.
      const box = await page.evaluate(() => {
        const m = document.querySelector('main').getBoundingClientRect();
        const h = document.querySelector('header').getBoundingClientRect();
        return { left: m.left, right: innerWidth - m.right, width: m.width, header: h.width, inner: document.documentElement.clientWidth };
      });
      assert.equal(box.header, box.inner);
      assert.ok(box.width <= 680, `column ${box.width} px wide`);
      assert.ok(Math.abs(box.left - box.right) <= 16, `column not centred: ${JSON.stringify(box)}`);
      await page.click('#adv > summary');
    }
  });
  // Opens the page in a fresh context with this colour scheme, language and window.
  function pageIn({ scheme = 'light', lang = 'fr', width = 1280, height = 800, scale = 1 } = {}) {
    return fixture.pageWith(null, storedLanguage(lang), {
      context: { colorScheme: scheme, viewport: { width, height }, deviceScaleFactor: scale }, folded: true,
    });
  }

  it('passes an axe-core audit in both languages, light and dark, folded and unfolded', async () => {
    const failures = [];
    for (const scheme of ['light', 'dark']) {
      for (const lang of ['fr', 'en']) {
        const page = await pageIn({ scheme, lang });
        const check = async (state) => {
          for (const v of await audit(page)) failures.push(`${scheme} ${lang} ${state}: ${v}`);
        };
        await check('folded');
        // Everything the section can show at once: open cards, the e164 warning, an undo row, a
        // refused import's message, the read-only notice and the offer to reload.
        await unfold(page);
        await page.fill('#country', '');
        await page.click('#add');
        await card(page, 2).locator('[data-del]').click();
        await page.locator('#io-msg').evaluate((el) => { el.textContent = 'x'; el.className = 'error'; });
        await page.evaluate(() => { for (const id of ['read-only', 'conflict']) document.getElementById(id).hidden = false; });
        await openDiagnostics(page);
        await check('unfolded');
        for (const b of await page.locator('#actions button.fold').all()) await b.click();
        await check('cards folded');
      }
    }
    assert.deepEqual(failures, []);
  });

  it('names the page, each card and each control for a screen reader without glyphs or duplicates', async () => {
    const page = await pageIn();
    await unfold(page);
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const named = (role) => nodes.filter((n) => !n.ignored && n.role?.value === role).map((n) => n.name?.value ?? '');
    const level = (n) => n.properties?.find((p) => p.name === 'level')?.value.value;
    const headings = nodes.filter((n) => !n.ignored && n.role?.value === 'heading').map((n) => `${level(n)} ${n.name.value}`);
    assert.deepEqual(headings.filter((h) => h.startsWith('1 ')), ['1 Ringward']);
    assert.ok(headings.includes('3 Action 1 — Fiche client'), headings.join(' | '));
    assert.ok(headings.includes('3 Action 2 — CRM web'), headings.join(' | '));
    assert.deepEqual(named('group').filter((n) => n.startsWith('Action')), ['Action 1 — Fiche client', 'Action 2 — CRM web']);

    const buttons = named('button');
    assert.deepEqual(buttons.filter((n) => n.startsWith('supprimer')),
      ['supprimer Action 1 — Fiche client', 'supprimer Action 2 — CRM web']);
    assert.deepEqual(buttons.filter((n) => n.startsWith('Action')), ['Action 1 — Fiche client', 'Action 2 — CRM web']);
    assert.deepEqual(named('DisclosureTriangle'), ['Avancé (technicien)', 'Diagnostic du connecteur']);
    for (const name of [...buttons, ...named('DisclosureTriangle'), ...named('group')]) {
      assert.ok(!/[▸▾]/.test(name), `glyph in the name ${name}`);
    }
    // The action's name and the caller's name are told apart.
    const textboxes = named('textbox');
    assert.equal(textboxes.filter((n) => n === "Nom de l'action").length, 2);
    assert.equal(textboxes.filter((n) => n === "Nom de l'appelant").length, 1);
    assert.ok(!textboxes.includes('Nom'));
    // The delete button follows a renamed action.
    await card(page, 0).locator('[data-f="name"]').fill('Autre');
    assert.equal(await card(page, 0).locator('[data-del]').evaluate((b) => b.getAttribute('aria-labelledby')
      .split(' ').map((id) => document.getElementById(id).textContent).join(' ')), 'supprimer Action 1 — Autre');
  });

  it('follows a dark colour scheme with its own palette', async () => {
    const colours = async (scheme) => {
      const page = await pageIn({ scheme });
      const c = await page.evaluate(() => ({
        scheme: getComputedStyle(document.documentElement).colorScheme,
        body: getComputedStyle(document.body).backgroundColor,
        card: getComputedStyle(document.querySelector('.card')).backgroundColor,
        text: getComputedStyle(document.body).color,
      }));
      return c;
    };
    const light = await colours('light');
    const dark = await colours('dark');
    assert.equal(light.scheme, 'light dark');
    assert.deepEqual([light.body, light.card, light.text], ['rgb(243, 244, 246)', 'rgb(255, 255, 255)', 'rgb(17, 24, 39)']);
    assert.deepEqual([dark.body, dark.card, dark.text], ['rgb(17, 24, 39)', 'rgb(31, 41, 55)', 'rgb(243, 244, 246)']);
  });

  it('cuts nothing at 320 px, 390 px or 200 % zoom, and takes screenshots light and dark', async () => {
    const dir = await ensureArtifactsDir();
    const windows = [
      { name: '1280', width: 1280, height: 800 },
      { name: '390', width: 390, height: 844 },
      { name: '320', width: 320, height: 640 },
      // A 1280 px window at 200 % zoom lays the page out in 640 CSS pixels.
      { name: '1280-zoom200', width: 640, height: 400, scale: 2 },
    ];
    for (const w of windows) {
      for (const scheme of ['light', 'dark']) {
        for (const lang of ['fr', 'en']) {
          const page = await pageIn({ ...w, scheme, lang });
          await unfold(page);
          await openDiagnostics(page);
          await page.fill('#country', '');
          const cut = await page.evaluate(() => {
            const out = [];
            const width = document.documentElement.clientWidth;
            if (document.documentElement.scrollWidth > width) out.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
            const ctx = document.createElement('canvas').getContext('2d');
            for (const el of document.querySelectorAll('header *, main *')) {
              if (!el.offsetParent && el.tagName !== 'OPTION') continue;
              if (el.tagName === 'OPTION') continue;
              const r = el.getBoundingClientRect();
              const label = `${el.tagName}#${el.id}.${el.className} "${(el.textContent || '').slice(0, 30)}"`;
              if (r.right > width + 0.5 || r.left < -0.5) out.push(`${label} outside the window (${r.left}..${r.right})`);
              if (el.tagName === 'SELECT') {
                const s = getComputedStyle(el);
                ctx.font = s.font;
                // The text and the arrow must fit between the paddings.
                const need = ctx.measureText(el.selectedOptions[0].textContent).width + 20 +
                  parseFloat(s.paddingLeft) + parseFloat(s.paddingRight);
                if (need > el.clientWidth) out.push(`${label} shows ${el.clientWidth} px of ${Math.ceil(need)}`);
              } else if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 0.5) {
                out.push(`${label} text wider than the button`);
              }
            }
            return out;
          });
          assert.deepEqual(cut, [], `${w.name} ${scheme} ${lang}`);
          if (lang === 'fr' || w.name === '390') {
            await page.screenshot({ path: path.join(dir, `page-${w.name}-${scheme}-${lang}.png`), fullPage: true });
          }
        }
      }
    }
  });
});
