// The stock pages in a real browser: the vehicle form with the model's colours, the list's
// context menu, the pinboard's menus and scroll restore, the dashboard's lamps, the sales chart,
// and what a read-only user does not get.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, login, loginState, screenshot, createRoleAndUser, TEST_PASSWORD,
} from './lib.mjs';

let server;
let browser;

// Seeded colours: 1 schwarz, 2 weiß, 3 rot, 4 blau, 5 grau; seeded manufacturers: 1 Benda,
// 2 Voge. Model 1 comes in schwarz and rot, model 2 in weiß, blau and grau; models 3..14 fill
// the pinboard's Voge column so that the page scrolls.
function seed() {
  const fillers = [];
  for (let i = 3; i <= 14; i++) {
    fillers.push(`INSERT INTO models (id, manufacturer_id, name) VALUES (${i}, 2, 'Serie ${String(i).padStart(2, '0')}');`);
    fillers.push(`INSERT INTO model_colors (model_id, color_id) VALUES (${i}, 1);`);
    fillers.push(`INSERT INTO vehicles (model_id, color_id, lifecycle_status) VALUES (${i}, 1, 'lagernd');`);
  }
  server.sql(`BEGIN;
INSERT INTO models (id, manufacturer_id, name) VALUES (1, 1, 'Chinchilla 125');
INSERT INTO models (id, manufacturer_id, name) VALUES (2, 2, '525DSX');
INSERT INTO model_colors (model_id, color_id) VALUES (1, 1), (1, 3), (2, 2), (2, 4), (2, 5);
${fillers.join('\n')}
INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, sold_at, notes)
  VALUES (2, 2, 'nicht_vorhanden', 1, '2024-03-10 09:00:00', 'Kunde wartet'),
         (2, 4, 'bestellt', 0, NULL, ''),
         (2, 4, 'lagernd', 1, '2025-06-01 10:00:00', '');
COMMIT;`);
}

// The login limiter allows five password attempts a minute, so the administrator logs in once
// and every test starts from that session.
let adminState;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  seed();
  createRoleAndUser(server, { role: 'leser', permissions: ['inventory.read'], username: 'lisa' });
  adminState = await loginState(browser, server, 'admin', server.adminPassword);
});

const sqlValue = (query) => server.sqlValue(query);

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function adminPage(viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, storageState: adminState });
  const page = await context.newPage();
  return { context, page };
}

const optionTexts = (page, selector) => page.locator(`${selector} option`).allTextContents();

test('vehicle form offers the chosen model\'s colours and creates the vehicle', async () => {
  const { context, page } = await adminPage();
  await page.goto(`${server.base}/vehicles/new`);
  assert.equal(await page.title(), 'Fahrzeug hinzufügen – ORVEX');
  // No model yet: every colour is offered, the sale date is off.
  const colours = Number(sqlValue('SELECT COUNT(*) FROM colors;'));
  assert.equal(await page.locator('#vf-color option').count(), 1 + colours);
  assert.equal(await page.locator('#vf-color option').first().innerText(), 'Erst Modell wählen');
  assert.equal(await page.locator('#vf-sold-at').isDisabled(), true);
  assert.equal(await page.locator('#vf-reset').count(), 0, 'a new vehicle has no reset button');

  await page.selectOption('#vf-model', { label: '525DSX — Voge' });
  await page.waitForFunction(() => document.querySelector('#vf-color option')?.textContent === 'Farbe wählen');
  assert.deepEqual(await optionTexts(page, '#vf-color'), ['Farbe wählen', 'blau', 'grau', 'weiß']);
  await page.selectOption('#vf-model', { label: 'Chinchilla 125 — Benda' });
  await page.waitForFunction(() => document.querySelectorAll('#vf-color option').length === 3);
  assert.deepEqual(await optionTexts(page, '#vf-color'), ['Farbe wählen', 'rot', 'schwarz']);
  await page.selectOption('#vf-color', { label: 'rot' });

  // The traffic light follows status and sold flag, and its lamps set them.
  await page.selectOption('#vf-lifecycle', 'lagernd');
  assert.ok(await page.locator('.vf-bulb.bulb-schwarz').evaluate((el) => el.classList.contains('on')));
  await page.click('.vf-bulb.bulb-blau');
  assert.equal(await page.inputValue('#vf-lifecycle'), 'vorfuehrer');
  await page.click('.vf-bulb.bulb-blau');
  assert.equal(await page.inputValue('#vf-lifecycle'), 'nicht_vorhanden');
  await page.selectOption('#vf-lifecycle', 'lagernd');
  await page.click('#vf-bulb-sold');
  assert.equal(await page.isChecked('#vf-sold'), true);
  assert.equal(await page.locator('#vf-sold-at').isDisabled(), false);
  await page.fill('#vf-sold-at', '2024-06-01T12:00');
  await page.fill('#vf-notes', '  Probefahrt <morgen>  ');
  await screenshot(page, 'stock-vehicle-form');

  await Promise.all([page.waitForURL((u) => u.pathname === '/vehicles'), page.click('#vf-submit')]);
  const row = page.locator('tr.vehicle-row', { hasText: 'Probefahrt <morgen>' });
  assert.equal(await row.count(), 1);
  // Back on the list with a message and the new row highlighted; the address bar is plain.
  assert.match(await page.textContent('.flash-info'), /^Fahrzeug #\d+ angelegt$/);
  assert.equal(await page.locator('tr.vehicle-row.row-highlight').count(), 1);
  assert.equal(await row.evaluate((r) => r.classList.contains('row-highlight')), true);
  assert.equal(page.url(), `${server.base}/vehicles`);
  assert.match(await row.innerText(), /Chinchilla 125/);
  assert.equal(await row.getAttribute('data-lifecycle'), 'lagernd');
  assert.equal(await row.getAttribute('data-sold'), '1');
  const id = await row.getAttribute('data-id');
  assert.equal(sqlValue(`SELECT sold_at || '|' || notes FROM vehicles WHERE id = ${id};`),
    '2024-06-01 10:00:00|Probefahrt <morgen>');

  // Editing shows the stored values, the colours of the model and the enabled reset button.
  await page.goto(`${server.base}/vehicles/${id}/edit`);
  assert.equal(await page.inputValue('#vf-sold-at'), '2024-06-01T12:00');
  assert.equal(await page.inputValue('#vf-color'), '3');
  assert.equal(await page.locator('#vf-reset').isDisabled(), false);
  await page.click('#vf-sold');
  assert.equal(await page.locator('#vf-reset').isDisabled(), true);
  // The reset button sends its own small form, not the vehicle form.
  await page.click('#vf-sold');
  await Promise.all([page.waitForURL(`${server.base}/vehicles/${id}/edit?back=%2Fvehicles`), page.click('#vf-reset')]);
  assert.equal(sqlValue(`SELECT notes FROM vehicles WHERE id = ${id};`), 'Probefahrt <morgen>');

  await page.goto(`${server.base}/vehicles/${id}/protocol?back=/pinnwand`);
  assert.deepEqual(await page.locator('.proto-title').allTextContents(),
    ['Fahrzeug angelegt', 'Status: Lagernd', 'Als verkauft markiert']);
  assert.equal(await page.locator('.proto-line').count(), 2);
  await screenshot(page, 'stock-protocol');
  await context.close();
});

test('vehicle form: a late colour answer for a model no longer chosen is dropped', async () => {
  const { context, page } = await adminPage();
  // Hold back the answer for model 1 until the user has moved on to model 2.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/models/1/colors', async (route) => {
    const resp = await route.fetch();
    await held;
    await route.fulfill({ response: resp });
  });
  // Counts the colour answers the page has read; its own handler of an answer runs right after.
  await page.addInitScript(() => {
    const json = Response.prototype.json;
    window.colorAnswersRead = 0;
    Response.prototype.json = function () {
      const colors = this.url.includes('/colors');
      return json.call(this).finally(() => { if (colors) window.colorAnswersRead++; });
    };
  });
  await page.goto(`${server.base}/vehicles/new`);
  const answered = page.waitForResponse('**/api/models/1/colors');
  await page.selectOption('#vf-model', '1');
  await page.selectOption('#vf-model', '2');
  await page.waitForFunction(() => document.querySelectorAll('#vf-color option').length === 4);
  release();
  await answered;
  await page.waitForFunction(() => window.colorAnswersRead === 2);
  assert.deepEqual(await optionTexts(page, '#vf-color'), ['Farbe wählen', 'blau', 'grau', 'weiß']);
  await context.close();
});

test('list: context menu changes status and sold flag, headers sort', async () => {
  const { context, page } = await adminPage();
  await page.goto(`${server.base}/vehicles?model=2`);
  const rows = page.locator('tr.vehicle-row');
  assert.equal(await rows.count(), 3);
  const ordered = page.locator('tr.vehicle-row[data-lifecycle="bestellt"]');
  const id = await ordered.getAttribute('data-id');

  await ordered.click({ button: 'right' });
  const menu = page.locator('#vehicle-ctx');
  assert.ok(await menu.isVisible());
  assert.deepEqual(await menu.locator('.ctx-item-active').allTextContents(), ['Bestellt']);
  await page.keyboard.press('Escape');
  assert.equal(await menu.isVisible(), false);

  await ordered.click({ button: 'right' });
  await Promise.all([page.waitForURL((u) => u.searchParams.has('hl')), menu.locator('.ctx-item', { hasText: 'Vorführer' }).click()]);
  const changed = page.locator(`tr.vehicle-row[data-id="${id}"]`);
  assert.equal(await changed.getAttribute('data-lifecycle'), 'vorfuehrer');
  // The place is kept: the list's filter, a message naming the change, the row highlighted;
  // then the one-time parameters leave the address bar.
  await page.waitForURL(`${server.base}/vehicles?model=2`);
  assert.equal(await page.textContent('.flash-info'), `Fahrzeug #${id}: Vorführer`);
  assert.equal(await changed.evaluate((r) => r.classList.contains('row-highlight')), true);

  await changed.click({ button: 'right' });
  await Promise.all([page.waitForURL((u) => u.searchParams.has('hl')), menu.locator('[data-sold-toggle]').click()]);
  assert.equal(await changed.getAttribute('data-sold'), '1');
  await changed.click({ button: 'right' });
  assert.equal(await menu.locator('[data-sold-toggle]').innerText(), '✓ Verkauft');
  await page.mouse.click(5, 5);
  assert.equal(await menu.isVisible(), false);

  // Near the right edge the menu opens to the left of the mouse; far from the bottom it opens
  // below it.
  const rowBox = await changed.boundingBox();
  const x = Math.round(rowBox.x + rowBox.width - 5), y = Math.round(rowBox.y + rowBox.height / 2);
  await page.mouse.click(x, y, { button: 'right' });
  await menu.waitFor();
  const placed = await menu.boundingBox();
  assert.equal(Math.round(placed.x + placed.width), x);
  assert.equal(Math.round(placed.y), y);
  await page.keyboard.press('Escape');

  // Sorting by ID: ascending, descending, then the server's order again.
  const ids = async () => (await rows.evaluateAll((rs) => rs.map((r) => Number(r.dataset.id))));
  const server_order = await ids();
  const header = page.locator('th[data-sort="id"]');
  await header.click();
  assert.deepEqual(await ids(), [...server_order].sort((a, b) => a - b));
  assert.equal(await header.innerText(), 'ID ▲');
  await header.click();
  assert.deepEqual(await ids(), [...server_order].sort((a, b) => b - a));
  assert.ok(await header.evaluate((el) => el.classList.contains('sort-desc')));
  await header.click();
  assert.deepEqual(await ids(), server_order);
  assert.equal(await header.innerText(), 'ID');
  await screenshot(page, 'stock-vehicles');

  // The keyboard: Tab reaches the headers, Enter sorts; the sort survives a reload.
  await header.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  assert.deepEqual(await ids(), [...server_order].sort((a, b) => b - a));
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sort), 'model');
  await page.reload();
  assert.deepEqual(await ids(), [...server_order].sort((a, b) => b - a));
  assert.equal(await header.innerText(), 'ID ▼');

  // A row opens its menu with Enter, the first entry focused; Escape gives the focus back.
  const first = rows.first();
  await first.focus();
  await page.keyboard.press('Enter');
  assert.ok(await menu.isVisible());
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ctx-item')), true);
  // The arrow keys walk the entries round the ends, Home and End jump, and Enter activates one.
  const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
  const entries = (await menu.locator('.ctx-item').allTextContents()).map((t) => t.trim());
  const scrolled = await page.evaluate(() => window.scrollY);
  const walk = [['ArrowDown', 1], ['ArrowUp', 0], ['ArrowUp', entries.length - 1], ['ArrowDown', 0],
    ['End', entries.length - 1], ['Home', 0]];
  for (const [key, at] of walk) {
    await page.keyboard.press(key);
    assert.equal(await focused(), entries[at], `after ${key}`);
  }
  assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'the keys do not scroll the page under the menu');
  await page.keyboard.press('Escape');
  assert.equal(await menu.isVisible(), false);
  assert.equal(await first.evaluate((r) => r === document.activeElement), true);
  const firstID = await first.getAttribute('data-id');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Home');
  await Promise.all([page.waitForURL((u) => u.searchParams.has('hl')), page.keyboard.press('Enter')]);
  assert.equal(await page.locator(`tr.vehicle-row[data-id="${firstID}"]`).getAttribute('data-lifecycle'),
    'nicht_vorhanden');
  // Tab leaves the menu closed, the focus moving on from the row.
  const again = page.locator(`tr.vehicle-row[data-id="${firstID}"]`);
  await again.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await menu.isVisible(), false);
  assert.equal(await again.evaluate((r) => r === document.activeElement), false);
  await header.click();
  await context.close();
});

test('list: a quick change far down keeps the scroll position and the filters', async () => {
  const { context, page } = await adminPage({ width: 1280, height: 400 });
  await page.goto(`${server.base}/vehicles?lifecycle=`);
  const rows = page.locator('tr.vehicle-row');
  const last = rows.last();
  await last.scrollIntoViewIfNeeded();
  const y = await page.evaluate(() => window.scrollY);
  assert.ok(y > 50, `the list must scroll (scrollY ${y})`);
  const id = await last.getAttribute('data-id');
  const status = await last.getAttribute('data-lifecycle');
  const next = status === 'lagernd' ? 'Vorführer' : 'Lagernd';
  await last.click({ button: 'right' });
  await Promise.all([
    page.waitForURL((u) => u.searchParams.has('hl')),
    page.locator('#vehicle-ctx .ctx-item', { hasText: next }).click(),
  ]);
  await page.waitForURL(`${server.base}/vehicles?lifecycle=`);
  await page.waitForFunction((want) => Math.abs(window.scrollY - want) <= 2, y);
  assert.equal(await page.textContent('.flash-info'), `Fahrzeug #${id}: ${next}`);
  const row = page.locator(`tr.vehicle-row[data-id="${id}"]`);
  assert.equal(await row.evaluate((r) => r.classList.contains('row-highlight')), true);
  const box = await row.boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= 400, `the changed row is on screen (${box.y})`);
  await screenshot(page, 'stock-kept-place');
  // A reload shows the plain list: no message again.
  await page.reload();
  assert.equal(await page.locator('.flash-info').count(), 0);
  await context.close();
});

test('pinboard: box menu adds a vehicle, pin menu sells it, the scroll position comes back', async () => {
  const { context, page } = await adminPage({ width: 1280, height: 500 });
  await page.goto(`${server.base}/pinnwand`);
  const box = page.locator('#box-14-1');
  await box.scrollIntoViewIfNeeded();
  const y = await page.evaluate(() => window.scrollY);
  assert.ok(y > 100, `the board must scroll (scrollY ${y})`);
  // The box comes back to where it was in the window (the answer's message above the board
  // does not push it down).
  const top = await box.evaluate((b) => b.getBoundingClientRect().top);
  const boxBack = () => page.waitForFunction((want) =>
    Math.abs(document.getElementById('box-14-1').getBoundingClientRect().top - want) <= 2, top);
  assert.equal(await box.locator('.pin').count(), 1);

  await box.locator('footer').click({ button: 'right' });
  assert.ok(await page.locator('#box-ctx').isVisible());
  assert.equal(await page.locator('#pin-ctx').isVisible(), false);
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/pinnwand' && u.searchParams.has('ok')),
    page.locator('#box-ctx .ctx-item', { hasText: 'Bestellt' }).click(),
  ]);
  await boxBack();
  assert.equal(await box.locator('.pin').count(), 2);
  assert.equal(await box.locator('footer').innerText(), '2 Fahrzeuge');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('orvex.pinnwand.scrollY')), null);

  const newPin = box.locator('.pin.bestellt:not(.sold)');
  await newPin.click({ button: 'right' });
  assert.ok(await page.locator('#pin-ctx').isVisible());
  assert.equal(await page.locator('#box-ctx').isVisible(), false, 'a pin opens only the pin menu');
  assert.deepEqual(await page.locator('#pin-ctx .ctx-item-active').allTextContents(), ['Bestellt']);
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/pinnwand' && u.searchParams.has('ok')),
    page.locator('#pin-ctx [data-sold-toggle]').click(),
  ]);
  await boxBack();
  assert.equal(await box.locator('.pin.sold').count(), 1);
  // The tooltip is written when the pin is pointed at.
  assert.equal(await box.locator('.pin.sold').getAttribute('title'), null);
  await box.locator('.pin.sold').hover();
  assert.match(await box.locator('.pin.sold').getAttribute('title'), /^Bestellt · Verkauft$/);

  // Empty boxes appear with "Leere anzeigen"; the sort mode "Anzahl" puts the fullest box first.
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.equal(await page.locator('#box-1-1').isVisible(), false);
  await page.check('#pinnwand-show-empty');
  assert.equal(await page.locator('#box-1-1').isVisible(), true);
  await page.click('.pinnwand-sort-btn[data-sort="count"]');
  // Most vehicles first; equal counts by lower-cased model and colour ("525dsx blau" before
  // "serie 14 schwarz"); the empty box last. The Benda column stays first.
  const serie = Array.from({ length: 11 }, (_, i) => `box-${i + 3}-1`);
  assert.deepEqual(await page.locator('.pinnwand-column').nth(1).locator('.pinnwand-box')
    .evaluateAll((bs) => bs.map((b) => b.id)), ['box-2-4', 'box-14-1', 'box-2-2', ...serie, 'box-2-5']);
  assert.equal(await page.locator('.pinnwand-column-header').first().innerText(), 'Benda');
  await page.reload();
  assert.equal(await page.isChecked('#pinnwand-show-empty'), true);
  assert.ok(await page.locator('.pinnwand-sort-btn[data-sort="count"]').evaluate((el) => el.classList.contains('active')));
  await page.click('.pinnwand-sort-btn[data-sort="alpha"]');
  await screenshot(page, 'stock-pinnwand');
  await context.close();
});

test('dashboard lamps lead to the filtered list', async () => {
  const { context, page } = await adminPage();
  await page.goto(`${server.base}/dashboard`);
  assert.ok(await page.locator('.ampel-bulb.bulb-gelb').evaluate((el) => el.classList.contains('on')));
  await page.hover('.ampel-bulb.bulb-rot');
  const tip = page.locator('.th-tooltip');
  assert.ok(await tip.isVisible());
  const [tipBox, lampBox] = [await tip.boundingBox(), await page.locator('.ampel-bulb.bulb-rot').boundingBox()];
  assert.ok(Math.abs(tipBox.y - (lampBox.y + lampBox.height + 6)) <= 1, 'six pixels below the lamp');
  assert.ok(tipBox.x >= 8);
  assert.equal(await tip.innerText(), 'Bestellt – Fahrzeuge sind beim Hersteller geordert, aber noch nicht geliefert.');
  await screenshot(page, 'stock-dashboard');

  await Promise.all([page.waitForURL(`${server.base}/vehicles?lifecycle=lagernd`), page.click('.ampel-bulb.bulb-schwarz')]);
  const states = await page.locator('tr.vehicle-row').evaluateAll((rs) => rs.map((r) => r.dataset.lifecycle));
  assert.ok(states.length >= 12);
  assert.ok(states.every((s) => s === 'lagernd'));
  assert.equal(await page.inputValue('select[name="lifecycle"]'), 'lagernd');

  await page.goto(`${server.base}/dashboard`);
  await Promise.all([page.waitForURL(`${server.base}/vehicles?sold=1`), page.click('.ampel-bulb.bulb-gelb')]);
  const sold = await page.locator('tr.vehicle-row').evaluateAll((rs) => rs.map((r) => r.dataset.sold));
  assert.ok(sold.length > 0 && sold.every((s) => s === '1'));
  await page.goto(`${server.base}/dashboard`);
  await Promise.all([page.waitForURL(`${server.base}/dashboard/reorder`), page.click('a.ampel-label[href="/dashboard/reorder"]')]);
  assert.match(await page.locator('.reorder-table').innerText(), /Kunde wartet/);
  await context.close();
});

test('sales statistics draw the chart with the local Chart.js', async () => {
  const { context, page } = await adminPage();
  const scripts = [];
  page.on('request', (req) => { if (req.resourceType() === 'script') scripts.push(new URL(req.url()).pathname); });
  await page.goto(`${server.base}/stats/sales`);
  assert.ok(scripts.includes('/static/chart.umd.js'), scripts.join(','));
  await page.waitForFunction(() => window.Chart && window.Chart.getChart('sales-chart'));
  const chart = await page.evaluate(() => {
    const c = window.Chart.getChart('sales-chart');
    return { type: c.config.type, labels: c.data.labels, data: c.data.datasets[0].data, version: window.Chart.version };
  });
  assert.equal(chart.type, 'bar');
  assert.equal(chart.version, '4.4.0');
  const years = server.sql(`SELECT y || ':' || n FROM (SELECT strftime('%Y', sold_at) AS y, COUNT(*) AS n
    FROM vehicles WHERE sold = 1 AND sold_at IS NOT NULL GROUP BY y ORDER BY y);`).trim().split('\n').slice(1);
  assert.ok(years.length >= 2, years.join(','));
  assert.deepEqual(chart.labels.map((l, i) => `${l}:${chart.data[i]}`), years);
  assert.equal(await page.locator('.stats-year').isVisible(), false);
  await page.waitForFunction(() => !window.Chart.animator.running(window.Chart.getChart('sales-chart')));
  await screenshot(page, 'stock-stats');

  // Switching the scope submits at once and shows the year drop-down.
  await Promise.all([page.waitForURL(/scope=year/), page.selectOption('#stats-scope', 'year')]);
  assert.equal(await page.locator('.stats-year').isVisible(), true);
  assert.equal(await page.locator('.stats-month').isVisible(), false);
  await page.waitForFunction(() => window.Chart.getChart('sales-chart')?.data.labels.length === 12);
  await Promise.all([page.waitForURL(/scope=month/), page.selectOption('#stats-scope', 'month')]);
  assert.equal(await page.locator('#sales-chart').count(), 0);
  await context.close();
});

test('a read-only user gets no write controls', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await login(page, server, 'lisa', TEST_PASSWORD);
  await page.goto(`${server.base}/vehicles`);
  assert.equal(await page.locator('text=+ Fahrzeug hinzufügen').count(), 0);
  assert.equal(await page.locator('.vehicle-actions').count(), 0);
  assert.equal(await page.locator('#vehicle-ctx').count(), 0);
  // Six columns and the two added ones (FIN, Standtage), without the actions column.
  assert.equal(await page.locator('thead th').count(), 8);
  await page.locator('tr.vehicle-row').first().click({ button: 'right' });
  assert.equal(await page.locator('.ctx-menu:visible').count(), 0);

  await page.goto(`${server.base}/pinnwand`);
  assert.equal(await page.locator('.ctx-menu').count(), 0);
  // Pins lead readers to the protocol, never to the edit form they would be refused.
  assert.equal(await page.locator('a.pin[href*="/edit"]').count(), 0);
  const pin = page.locator('a.pin').first();
  const href = await pin.getAttribute('href');
  assert.match(href, /^\/vehicles\/\d+\/protocol$/);
  await pin.click();
  await page.waitForURL(`**${href}?back=/pinnwand`);
  await context.close();
});
