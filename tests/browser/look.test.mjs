// How the page presents itself: the folding section closed at start and working from the
// keyboard, a name for every control as a screen reader hears it, visible focus, and screenshots
// of both languages, folded and unfolded, under test-artifacts/ for a person to look at.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  clickForToast, ensureArtifactsDir, launchBrowser, openPage, startConnector, unfold, waitLoaded,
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

describe('look and accessibility', () => {
  let connector;
  let browser;
  before(async () => {
    connector = await startConnector(seed);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await connector?.stop();
  });

  it('opens folded, unfolds from the keyboard, and shows where the focus is', async () => {
    const context = await browser.newContext();
    const page = await openPage(context, connector.base);
    const marker = () => page.evaluate(() => getComputedStyle(document.querySelector('#adv > summary'), '::before').content);
    assert.equal(await page.locator('#adv').evaluate((d) => d.open), false);
    assert.equal(await marker(), '"▸"');
    assert.equal(await page.locator('#country').isVisible(), false);

    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'lang');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SUMMARY');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#adv').evaluate((d) => d.open), true);
    assert.equal(await marker(), '"▾"');

    // Into the country input: the focused field is marked by the accent border.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'country');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).borderTopColor), 'rgb(37, 99, 235)');

    // Adding from the keyboard lands in the new card's name.
    await page.focus('#add');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.value), 'Nouvelle action');
    // Deleting the last card leaves the focus on the add button rather than nowhere.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-del')), '2');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add');
    await context.close();
  });

  it('gives every control a name a screen reader can announce', async () => {
    const context = await browser.newContext();
    const page = await openPage(context, connector.base);
    await unfold(page);
    const cdp = await context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = nodes.filter((n) => !n.ignored && CONTROL_ROLES.has(n.role?.value));
    // 2 cards × (name, type, 4 boxes, path, dir, args, url, delete) minus the hidden block of each,
    // plus language, section, country, 4 test controls, add, simulate, save.
    assert.ok(controls.length >= 25, `only ${controls.length} controls found`);
    const unnamed = controls.filter((n) => !(n.name?.value ?? '').trim()).map((n) => n.role.value);
    assert.deepEqual(unnamed, []);
    const names = controls.map((n) => n.name.value);
    for (const expected of ['language', 'Numéro', 'Nom', 'Direction', 'État', 'Chemin du programme',
      'Dossier de travail (facultatif)', 'Arguments (séparés par des espaces)', 'URL', 'ça sonne', 'sortant']) {
      assert.ok(names.includes(expected), `no control named ${expected}: ${names.join(' | ')}`);
    }
    // The labels are tied to their inputs, not just placed above them.
    assert.equal(await page.getByLabel('Indicatif pays par défaut (pour {e164}, ex. 33)').inputValue(), '33');
    assert.equal(await page.getByLabel('language').inputValue(), 'fr');
    await context.close();
  });

  it('takes screenshots in both languages, folded and unfolded', async () => {
    const dir = await ensureArtifactsDir();
    const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
    const page = await openPage(context, connector.base);
    for (const lang of ['fr', 'en']) {
      if (lang === 'en') {
        await page.selectOption('#lang', 'en');
        await page.reload();
        await waitLoaded(page);
      }
      const folded = path.join(dir, `page-${lang}-folded.png`);
      await page.screenshot({ path: folded, fullPage: true });
      await unfold(page);
      await clickForToast(page, '#test', lang === 'fr' ? 'Appel simulé envoyé' : 'Simulated call sent');
      // The toast fades in over 0.2 s; wait for the end of the fade so that the picture shows it.
      await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1');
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
    await context.close();
  });
});
