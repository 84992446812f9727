// FIN, days in stock and the search box in a real browser, on a phone (390 px) and a desktop
// (1440 px): the form's FIN field with its live hint and the warning after saving, the list's
// FIN and Standtage columns with their sorting, the frame's search box and its chip, and the
// dashboard's "Langsteher" card with the list it leads to. The stock comes from the benchmark
// data generator, so the pages show generated FINs and histories.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  startServer, launchBrowser, loginState, pageAt as libPageAt, createRoleAndUser, TEST_PASSWORD, artifactsDir,
} from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const WIDTHS = [390, 1440];

let server;
let browser;
let dir;
// The login limiter allows five password attempts a minute per address, so each user logs in
// once and every test starts from that session.
let adminState;
let readerState;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'orvex-e2e-vin-'));
  const binary = process.env.ORVEX_BINARY || join(here, '..', '..', 'build', 'orvex');
  execFileSync(join(dirname(binary), 'bench', 'orvex-gen'), ['--db', join(dir, 'orvex.db'), '--vehicles', '400']);
  server = await startServer({ dir, env: { ORVEX_AGING_DAYS: '180' } });
  browser = await launchBrowser();
  createRoleAndUser(server, { role: 'leser', permissions: ['inventory.read'], username: 'lisa' });
  adminState = await loginState(browser, server, 'admin', server.adminPassword);
  readerState = await loginState(browser, server, 'lisa', TEST_PASSWORD);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const sqlValue = (query) => server.sqlValue(query);

// What the window shows (the list of 400 vehicles would make a full-page picture metres long).
async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

const pageAt = (width, state = adminState) => libPageAt(browser, width, state);

// The page itself never scrolls sideways (a wide table scrolls inside its own box).
async function assertNoSidewaysScroll(page, what) {
  const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= inner, `${what}: page is ${scroll}px wide in a ${inner}px window`);
}

const rowIDs = (page) => page.locator('tr.vehicle-row').evaluateAll((rows) => rows.map((r) => r.dataset.id));

test('the FIN field: live hint, refusal, check-digit warning after saving', async () => {
  // One FIN per width: a European one (no North American check digit) and a valid one.
  const fins = { 390: ['wvw zzz1jz xw000390', 'WVWZZZ1JZXW000390'], 1440: ['1m8gdm9axkp042788', '1M8GDM9AXKP042788'] };
  for (const width of WIDTHS) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.base}/vehicles/new`);
    await page.selectOption('#vf-model', { index: 1 });
    await page.waitForFunction(() => document.querySelector('#vf-color option')?.textContent === 'Farbe wählen');
    await page.selectOption('#vf-color', { index: 1 });
    await page.selectOption('#vf-lifecycle', 'lagernd');

    // While typing: how many characters, which are not allowed, whether the check digit fits.
    await page.fill('#vf-vin', '1M8GDM9AXKP04278');
    assert.equal(await page.textContent('#vf-vin-hint'), '16 von 17 Zeichen');
    await page.fill('#vf-vin', '1M8GDM9AXKPO42788');
    assert.equal(await page.textContent('#vf-vin-hint'), 'Nur A–Z (ohne I, O und Q) und 0–9.');
    // The server refuses it as well, with the form kept.
    await Promise.all([page.waitForLoadState('load'), page.click('#vf-submit')]);
    assert.match(await page.textContent('.vf-error'), /^Die FIN darf nur die Buchstaben A–Z/);
    assert.equal(await page.inputValue('#vf-vin'), '1M8GDM9AXKPO42788');
    await page.selectOption('#vf-lifecycle', 'lagernd');

    const [typed, stored] = fins[width];
    await page.fill('#vf-vin', typed);
    const warns = width === 390;
    assert.equal(await page.textContent('#vf-vin-hint'), warns ? 'Prüfziffer passt nicht — bitte prüfen' : '');
    await page.locator('#vf-vin').scrollIntoViewIfNeeded();
    await screenshot(page, `vin-form-${width}`);
    await assertNoSidewaysScroll(page, `form at ${width}`);

    await Promise.all([page.waitForURL((u) => u.pathname === '/vehicles'), page.click('#vf-submit')]);
    const id = sqlValue(`SELECT id FROM vehicles WHERE vin = '${stored}';`);
    assert.match(id, /^\d+$/, `${stored} stored upper-cased without blanks`);
    if (warns) {
      assert.equal(await page.textContent('.flash-warn'), `FIN ${stored} gespeichert. Prüfziffer passt nicht — bitte prüfen.`);
    } else {
      assert.equal(await page.locator('.flash-warn').count(), 0);
      assert.equal(await page.textContent('.flash-info'), `Fahrzeug #${id} angelegt`);
    }
    const cell = page.locator(`tr.vehicle-row[data-id="${id}"] td:nth-child(4)`);
    assert.equal(await cell.innerText(), stored.slice(-7));
    // The whole FIN is the cell's tooltip, given when the pointer comes over it.
    await cell.hover();
    assert.equal(await cell.getAttribute('title'), stored);
    assert.equal(await page.textContent(`tr.vehicle-row[data-id="${id}"] td:nth-child(7)`), '0');
    await context.close();
  }
});

test('the list: FIN and Standtage sort, the frame\'s search box finds and its chip clears', async () => {
  const total = Number(sqlValue('SELECT COUNT(*) FROM vehicles;'));
  const sample = sqlValue("SELECT vin FROM vehicles WHERE vin IS NOT NULL ORDER BY id LIMIT 1 OFFSET 20;");
  const sampleID = sqlValue(`SELECT id FROM vehicles WHERE vin = '${sample}';`);
  for (const width of WIDTHS) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.base}/vehicles`);
    assert.equal(await page.locator('tr.vehicle-row').count(), total);
    // Nine columns with generated names and notes still fit beside the sidebar.
    await assertNoSidewaysScroll(page, `list at ${width}`);
    const model = await page.locator('tr.vehicle-row > td:nth-child(2)').first().boundingBox();
    assert.ok(model.width >= 100, `model names get ${model.width}px`);

    // Standtage descending: the longest-standing first, never-stocked vehicles (-1) last.
    const days = () => page.locator('tr.vehicle-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.standtage)));
    await page.click('th[data-sort="standtage"]');
    await page.click('th[data-sort="standtage"]');
    const desc = await days();
    assert.deepEqual(desc, [...desc].sort((a, b) => b - a));
    assert.ok(desc[0] > 180 && desc[desc.length - 1] === -1, `${desc[0]} … ${desc[desc.length - 1]}`);
    await page.click('th[data-sort="vin"]');
    const vins = await page.locator('tr.vehicle-row').evaluateAll((rows) => rows.map((r) => r.dataset.vin));
    assert.deepEqual(vins, [...vins].sort());
    await page.click('th[data-sort="vin"]');
    await page.click('th[data-sort="vin"]');

    // The search box: on a phone the magnifier opens it over the top bar.
    if (width < 768) {
      assert.equal(await page.locator('#topbar-q').evaluate((el) => el.getBoundingClientRect().width), 0);
      await page.click('.topbar-search-icon');
      const box = await page.locator('#topbar-q').boundingBox();
      assert.ok(box.width > 300, `open search box is ${box.width}px wide`);
    } else {
      await page.click('#topbar-q');
    }
    await page.keyboard.type(sample.slice(9).toLowerCase());
    await screenshot(page, `vin-search-typing-${width}`);
    await Promise.all([page.waitForURL((u) => u.searchParams.get('q') !== null), page.keyboard.press('Enter')]);
    assert.deepEqual(await rowIDs(page), [sampleID]);
    assert.equal(await page.inputValue('#topbar-q'), sample.slice(9).toLowerCase());
    const chip = page.locator('.filter-chip[data-param="q"]');
    assert.equal((await chip.textContent()).trim(), `Suche: ${sample.slice(9).toLowerCase()} ✕`);
    await screenshot(page, `vin-search-result-${width}`);
    await assertNoSidewaysScroll(page, `search result at ${width}`);

    // A drop-down keeps the search; the chip removes only it.
    const lifecycle = sqlValue(`SELECT lifecycle_status FROM vehicles WHERE id = ${sampleID};`);
    // On a phone the filters fold behind one button.
    if (width < 768) {
      assert.equal(await page.locator('select[name="lifecycle"]').isVisible(), false);
      await page.click('.filters-toggle');
    }
    await Promise.all([page.waitForURL(/lifecycle=/), page.selectOption('select[name="lifecycle"]', lifecycle)]);
    assert.deepEqual(await rowIDs(page), [sampleID]);
    await Promise.all([page.waitForURL((u) => !u.searchParams.has('q')), chip.click()]);
    assert.equal(new URL(page.url()).searchParams.get('lifecycle'), lifecycle);
    assert.equal(await page.locator('.filter-chip').count(), 0);
    assert.equal(await page.inputValue('#topbar-q'), '');

    // An id with "#".
    await page.goto(`${server.base}/vehicles?q=${encodeURIComponent(`#${sampleID}`)}`);
    assert.deepEqual(await rowIDs(page), [sampleID]);
    await context.close();
  }
});

test('the dashboard\'s Langsteher card leads to exactly its vehicles', async () => {
  const want = Number(sqlValue("SELECT COUNT(*) FROM vehicles WHERE sold = 0 AND lifecycle_status IN ('lagernd', 'vorfuehrer') "
    + "AND CAST(julianday('now') - julianday(in_stock_at) AS INTEGER) >= 180;"));
  assert.ok(want > 0, 'the generated stock has vehicles standing for half a year');
  for (const width of WIDTHS) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.base}/`);
    const card = page.locator('#card-aging');
    assert.equal(await card.locator('.card-label').textContent(), 'Langsteher');
    assert.equal(Number(await card.locator('.card-value').innerText()), want);
    assert.equal(await card.locator('.card-hint').textContent(), 'ab 180 Standtagen');
    await card.scrollIntoViewIfNeeded();
    await screenshot(page, `vin-dashboard-${width}`);
    await assertNoSidewaysScroll(page, `dashboard at ${width}`);

    await Promise.all([page.waitForURL('**/vehicles?standzeit_min=180'), card.click()]);
    assert.equal(await page.locator('tr.vehicle-row').count(), want);
    const days = await page.locator('tr.vehicle-row > td:nth-child(7)').allTextContents();
    assert.ok(days.every((d) => Number(d) >= 180), days.join(' '));
    assert.equal((await page.locator('.filter-chip').textContent()).trim(), 'Standtage ≥ 180 ✕');
    await screenshot(page, `vin-aging-list-${width}`);
    await context.close();
  }
});

test('a reader: search box, pin tooltip and protocol heading name the FIN', async () => {
  const { context, page } = await pageAt(1440, readerState);
  const id = sqlValue("SELECT id FROM vehicles WHERE vin IS NOT NULL AND sold = 0 AND lifecycle_status = 'lagernd' ORDER BY id LIMIT 1;");
  const vin = sqlValue(`SELECT vin FROM vehicles WHERE id = ${id};`);
  await page.goto(`${server.base}/pinnwand`);
  assert.equal(await page.locator('#topbar-q').count(), 1);
  const pin = page.locator(`a.pin[href^="/vehicles/${id}/"]`);
  await pin.hover();
  const title = await pin.getAttribute('title');
  assert.match(title, new RegExp(`^Lagernd · FIN ${vin} · \\d+ Standtage?( · .*)?$`));
  await page.goto(`${server.base}/vehicles/${id}/protocol`);
  assert.equal(await page.locator('h1').innerText(), `Protokoll #${id} · FIN ${vin}`);
  assert.match(await page.locator('.proto-standtage').innerText(), /^\d+ Standtage?$/);
  await screenshot(page, 'vin-protocol-1440');
  await context.close();
});
