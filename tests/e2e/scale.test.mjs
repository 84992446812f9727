// The list and the pinboard on a generated stock of 2,000 vehicles, in a real browser: the pages
// arrive compressed and show every vehicle; the list's column sorting, its context menu and the
// delete button with its confirmation still work on rows far down the page, and the pinboard
// comes back to the same scroll position after a change from a pin's menu; the list's columns are
// as wide as a layout of every row makes them. Screenshots at 390 and 1440 px for the eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, loginState, pageAt as libPageAt, artifactsDir } from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const VEHICLES = 2000;

let server;
let browser;
let dir;
let adminState;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'orvex-e2e-scale-'));
  const binary = process.env.ORVEX_BINARY || join(here, '..', '..', 'build', 'orvex');
  execFileSync(join(dirname(binary), 'bench', 'orvex-gen'), ['--db', join(dir, 'orvex.db'), '--vehicles', String(VEHICLES)]);
  server = await startServer({ dir });
  browser = await launchBrowser();
  adminState = await loginState(browser, server, 'admin', server.adminPassword);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const sqlValue = (query) => server.sqlValue(query);

const pageAt = (width) => libPageAt(browser, width, adminState);

async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

test('the list: every vehicle, compressed, sorted in the page, menu and delete on a far row', async () => {
  const { context, page } = await pageAt(1440);
  const response = await page.goto(`${server.base}/vehicles`);
  assert.equal(response.headers()['content-encoding'], 'gzip');
  const total = Number(sqlValue('SELECT COUNT(*) FROM vehicles;'));
  assert.equal(await page.locator('tr.vehicle-row').count(), total);
  await shot(page, 'scale-vehicles-1440');

  // Sorting covers every row: ID descending puts the highest id first, and back to the server's order.
  const maxID = sqlValue('SELECT MAX(id) FROM vehicles;');
  const first = await page.getAttribute('tr.vehicle-row >> nth=0', 'data-id');
  await page.click('th[data-sort="id"]');
  await page.click('th[data-sort="id"]');
  assert.equal(await page.getAttribute('tr.vehicle-row >> nth=0', 'data-id'), maxID);
  assert.match(await page.getAttribute('th[data-sort="id"]', 'class'), /sort-desc/);
  const lastIDs = await page.$$eval('tr.vehicle-row', (rows) => rows.slice(-2).map((r) => Number(r.dataset.id)));
  assert.ok(lastIDs[0] > lastIDs[1], 'descending to the last row');
  await page.click('th[data-sort="id"]');
  assert.equal(await page.getAttribute('tr.vehicle-row >> nth=0', 'data-id'), first);

  // The context menu on a row far down: it marks the row's status and sets the chosen one.
  const row = page.locator('tr.vehicle-row').nth(total - 30);
  const id = await row.getAttribute('data-id');
  const status = await row.getAttribute('data-lifecycle');
  const next = status === 'bestellt' ? 'lagernd' : 'bestellt';
  // Far rows are laid out only near the window: scroll there as a user would.
  await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  await row.locator('td:nth-child(2)').click({ button: 'right' });
  const menu = page.locator('#vehicle-ctx');
  assert.equal(await menu.isVisible(), true);
  assert.match(await menu.locator(`[data-status="${status}"]`).getAttribute('class'), /ctx-item-active/);
  // The list comes back at its own address: wait for the new page's load, not for the URL.
  await Promise.all([page.waitForEvent('load'), menu.locator(`[data-status="${next}"]`).click()]);
  assert.equal(sqlValue(`SELECT lifecycle_status FROM vehicles WHERE id = ${id};`), next);
  // The list comes back with the changed row marked and in the window.
  const back = await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const box = el.getBoundingClientRect();
    return { shown: box.top >= 0 && box.bottom <= window.innerHeight, marked: el.classList.contains('row-highlight') };
  }, `tr.vehicle-row[data-id="${id}"]`);
  assert.deepEqual(back, { shown: true, marked: true });

  // Delete: the browser's confirmation names the vehicle; "Abbrechen" keeps it, OK deletes it.
  const victim = page.locator('tr.vehicle-row').nth(total - 10);
  const victimID = await victim.getAttribute('data-id');
  await victim.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  const messages = [];
  page.once('dialog', (d) => { messages.push(d.message()); d.dismiss(); });
  await victim.locator('button.vehicle-delete').click();
  assert.deepEqual(messages, [`Fahrzeug #${victimID} wirklich löschen?`]);
  assert.equal(sqlValue(`SELECT COUNT(*) FROM vehicles WHERE id = ${victimID};`), '1');
  page.once('dialog', (d) => { messages.push(d.message()); d.accept(); });
  await Promise.all([page.waitForEvent('load'), victim.locator('button.vehicle-delete').click()]);
  assert.equal(new URL(page.url()).pathname, '/vehicles');
  assert.equal(sqlValue(`SELECT COUNT(*) FROM vehicles WHERE id = ${victimID};`), '0');
  assert.equal(await page.locator(`tr.vehicle-row[data-id="${victimID}"]`).count(), 0);
  assert.equal(await page.locator('tr.vehicle-row').count(), total - 1);
  await context.close();
});

test('the pinboard: every pin, far boxes skipped, and a change from a pin far down returns to the same place', async () => {
  const { context, page } = await pageAt(1440);
  await page.goto(`${server.base}/pinnwand`);
  const total = Number(sqlValue('SELECT COUNT(*) FROM vehicles;'));
  assert.equal(await page.locator('.pinnwand-board .pin').count(), total);
  await shot(page, 'scale-pinnwand-1440');
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  // A pin well below the first screen, brought into the middle of the window; the boxes at the
  // board's end are not rendered meanwhile.
  const pin = page.locator('.pinnwand-board .pin').nth(Math.floor(total * 0.6));
  const farPin = page.locator('.pinnwand-box:not(.pinnwand-box-empty)').last().locator('.pin').first();
  assert.equal(await farPin.evaluate((p) => p.checkVisibility({ contentVisibilityAuto: true })), false);
  await pin.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  await frames();
  const top = await pin.evaluate((el) => el.getBoundingClientRect().top);
  assert.ok(await page.evaluate(() => window.scrollY) > 1000, 'scrolled down');
  const id = (await pin.getAttribute('href')).split('/')[2];
  const sold = await pin.evaluate((el) => el.classList.contains('sold'));
  await pin.click({ button: 'right' });
  const menu = page.locator('#pin-ctx');
  assert.equal(await menu.isVisible(), true);
  await Promise.all([page.waitForEvent('load'), menu.locator('[data-sold-toggle]').click()]);
  assert.equal(new URL(page.url()).pathname, '/pinnwand');
  assert.equal(sqlValue(`SELECT sold FROM vehicles WHERE id = ${id};`), sold ? '0' : '1');
  // The pin is where it was in the window.
  const again = page.locator(`.pin[href^="/vehicles/${id}/"]`);
  await page.waitForFunction(([sel, want]) => {
    const el = document.querySelector(sel);
    return el && Math.abs(el.getBoundingClientRect().top - want) <= 2;
  }, [`.pin[href^="/vehicles/${id}/"]`, top]);
  assert.equal(await again.evaluate((el) => el.classList.contains('sold')), !sold);
  await context.close();
});

test('screenshots at 390 px', async () => {
  const { context, page } = await pageAt(390);
  await page.goto(`${server.base}/vehicles`);
  await shot(page, 'scale-vehicles-390');
  await page.goto(`${server.base}/pinnwand`);
  await shot(page, 'scale-pinnwand-390');
  await context.close();
});

// The columns keep the widths a full table layout of every row gives, though only the first rows
// are laid out when they are fixed: the reference is the same page with its grouping undone,
// every row filled and laid out, and the collapsed row of widest texts taken out. The stock gets
// a vehicle at its very end (its maker sorts last) with the widest name, colour and FIN, an
// alarm, and the longest notes.
test('the columns are as wide as with every row laid out, the widest texts far down', async () => {
  server.sql(`BEGIN;
INSERT INTO manufacturers (name) VALUES ('Zweiradmanufaktur Überlingen & Söhne');
INSERT INTO models (manufacturer_id, name, active) VALUES ((SELECT id FROM manufacturers WHERE name LIKE 'Zweirad%'), 'Weltreise Adventure 1250 Touring ABS', 1);
INSERT INTO colors (name) VALUES ('Perlmuttweiß-Mattschwarz');
INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, notes, vin) VALUES ((SELECT id FROM models WHERE name LIKE 'Weltreise%'), (SELECT id FROM colors WHERE name LIKE 'Perlmutt%'), 'nicht_vorhanden', 1, 'Wartet auf Werksabholung, Anzahlung geleistet, Zubehörpaket Reise komplett', 'ZWMZZZ9ZZＷＷＷ4711');
COMMIT;`);
  for (const width of [1440, 1024]) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.base}/vehicles`);
    const last = page.locator('tr.vehicle-row').last();
    assert.match(await last.textContent(), /Weltreise Adventure/);
    const fixed = await page.$$eval('#vehicle-table thead th', (ths) => ths.map((th) => th.getBoundingClientRect().width));
    const probe = await page.evaluate(() => document.querySelector('.vehicle-widths')?.getBoundingClientRect().height);
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('tr.vehicle-row');
      return rows[rows.length - 1].cells[8].firstChild !== null;
    }, null, { timeout: 20000 });
    const full = await page.evaluate(() => {
      const table = document.getElementById('vehicle-table');
      table.classList.remove('rows-grouped');
      table.querySelector('.vehicle-widths')?.remove();
      for (const body of table.tBodies) Object.assign(body.style, { display: 'table-row-group', contentVisibility: 'visible' });
      return Array.prototype.map.call(table.tHead.rows[0].cells, (th) => th.getBoundingClientRect().width);
    });
    const off = fixed.map((w, i) => Math.abs(w - full[i]));
    assert.ok(off.every((d) => d <= 1), `at ${width} px: fixed ${fixed.map(Math.round)}, every row ${full.map(Math.round)}`);
    assert.equal(probe, 0, 'the row of widest texts shows nothing');
    await context.close();
  }
});
