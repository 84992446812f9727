// Every page as the shop's staff meet it: at phone (390 px) and desktop (1440 px) width, in the
// dark and the light theme, on a generated stock of 300 vehicles and 150 models in which one
// manufacturer, one model and one colour carry an unbroken 100-character name, another model a
// 100-character name in words, and some names begin with an umlaut or a small letter. Each page
// is checked for sideways overflow, a reachable theme button, readable counters, badges and
// chart ticks; the pinboard for its columns side by side; the delete dialog for buttons in view
// and Escape; the list's and the pinboard's sorting for German order; rows with long names for
// their height. Screenshots of every combination land in the artefacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, login, loginState, artifactsDir } from './lib.mjs';

let server;
let browser;
let admin;  // the admin's login, spent once: the limiter allows five a minute

const LONG = 'X'.repeat(40) + 'Langname' + 'Y'.repeat(52);  // 100 characters, no break
// 100 characters in words, long German ones among them.
const WORDY = 'Reiseenduro Langstreckenausführung mit Zweizylinderreihenmotor, Kardanantrieb und Sonderlackierungen';
const WIDTHS = [{ width: 390, height: 844 }, { width: 1440, height: 900 }];
const THEMES = ['dark', 'light'];

// 6 manufacturers (one renamed to LONG, one to a name with an umlaut in front) with 25 models
// each (one LONG, one WORDY, four of Voge's named so that German and byte order differ), every
// model in three of the seven colours (one renamed to LONG, one to a name with an umlaut in
// front), 300 vehicles across all states and one for each of Voge's named models, some sold
// this year and last year, a few with the sold-but-missing alarm.
const VOGE = ['alpha', 'Ätna', 'Öko', 'Zeta'];
function generateStock() {
  server.sql(`BEGIN;
UPDATE manufacturers SET name = '${LONG}' WHERE name = 'Keeway';
UPDATE manufacturers SET name = 'Öhlmann' WHERE name = 'Zontes';
UPDATE colors SET name = '${LONG}' WHERE name = 'silber';
UPDATE colors SET name = 'Ölgrau' WHERE name = 'grau';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25)
INSERT INTO models (manufacturer_id, name)
  SELECT m.id, CASE WHEN m.name = 'Benda' AND n.i = 1 THEN '${LONG}'
                    WHEN m.name = 'Benelli' AND n.i = 1 THEN '${WORDY}'
                    WHEN m.name = 'Voge' AND n.i <= 4 THEN json_extract('${JSON.stringify(VOGE)}', '$[' || (n.i - 1) || ']')
                    ELSE 'Modell ' || n.i END
  FROM manufacturers m, n;
INSERT INTO model_colors (model_id, color_id)
  SELECT m.id, c.id FROM models m, colors c
  WHERE (m.id + c.id) % 7 IN (0, 2, 4) OR (c.name = '${LONG}' AND m.id % 5 = 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299),
     mc AS (SELECT model_id, color_id, ROW_NUMBER() OVER (ORDER BY model_id, color_id) - 1 AS k,
                   COUNT(*) OVER () AS total FROM model_colors)
INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, sold_at, notes)
  SELECT mc.model_id, mc.color_id,
         CASE n.i % 4 WHEN 0 THEN 'nicht_vorhanden' WHEN 1 THEN 'bestellt' WHEN 2 THEN 'lagernd' ELSE 'vorfuehrer' END,
         CASE WHEN n.i % 3 = 0 THEN 1 ELSE 0 END,
         CASE WHEN n.i % 3 = 0 THEN strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || (n.i * 2) || ' days') END,
         CASE WHEN n.i = 7 THEN '${LONG}' ELSE '' END
  FROM n JOIN mc ON mc.k = (n.i * 7) % mc.total;
INSERT INTO vehicles (model_id, color_id, lifecycle_status)
  SELECT mc.model_id, MIN(mc.color_id), 'lagernd' FROM model_colors mc JOIN models m ON m.id = mc.model_id
  WHERE m.name IN (${VOGE.map((v) => `'${v}'`).join(', ')}) GROUP BY mc.model_id;
COMMIT;`);
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  generateStock();
  admin = await loginState(browser, server, 'admin', server.adminPassword);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Runs in the page: the WCAG contrast ratio of each visible element's text against the
// background it sits on (semi-transparent layers blended down to the first opaque one).
// Elements on a gradient are skipped: their background has no single colour.
function contrastReport(selector) {
  const parse = (c) => {
    const hex = c.trim().match(/^#([0-9a-f]{3}|[0-9a-f]{6})$/i);
    if (hex) {
      const h = hex[1].length === 3 ? hex[1].replace(/./g, '$&$&') : hex[1];
      return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1);
    }
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, bottom) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const ch = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.backgroundImage !== 'none') return null;
      const bg = parse(cs.backgroundColor);
      if (bg && bg[3] > 0) {
        layers.push(bg);
        if (bg[3] >= 1) break;
      }
    }
    let result = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) result = over(layers[i], result);
    return result;
  };
  window.orvexContrast = { parse, over, lum, background };
  // A long table repeats the same few styles: a handful of each kind is enough.
  const out = [];
  const seen = new Map();
  for (const el of document.querySelectorAll(selector)) {
    const kind = `${el.tagName}.${el.className}`;
    if ((seen.get(kind) || 0) >= 12) continue;
    if (!el.getClientRects().length || !el.textContent.trim()) continue;
    seen.set(kind, (seen.get(kind) || 0) + 1);
    const bg = background(el);
    if (!bg) continue;
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [l1, l2] = [lum(fg), lum(bg)].sort((a, b) => b - a);
    out.push({ kind, text: `${kind} "${el.textContent.trim().slice(0, 20)}"`, ratio: (l1 + 0.05) / (l2 + 0.05) });
  }
  return out;
}

// The chart's tick colours against the chart box, and whether the grid is visible at all.
function chartReport() {
  const chart = window.Chart && window.Chart.getChart('sales-chart');
  if (!chart) return null;
  const { parse, over, lum, background } = window.orvexContrast;
  const bg = background(document.querySelector('.stats-chart'));
  const ratio = (color) => {
    const fg = over(parse(color), bg);
    const [l1, l2] = [lum(fg), lum(bg)].sort((a, b) => b - a);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  const { x, y } = chart.options.scales;
  return { x: ratio(x.ticks.color), y: ratio(y.ticks.color), grid: ratio(y.grid.color) };
}

// Every finding of every page, reported together at the end.
const problems = [];
const expect = (ok, message) => { if (!ok) problems.push(message); };

// What a person sees first: the window, not the whole scrolled page (which for the long list
// would cost more time than every check together).
async function shoot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

async function checkPage(page, label, { width }) {
  const report = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth,
    win: window.innerWidth,
    winH: window.innerHeight,
    theme: document.getElementById('theme-toggle')?.getBoundingClientRect().toJSON() ?? null,
  }));
  expect(report.doc <= report.win, `${label}: page is ${report.doc} px wide in a ${report.win} px window`);
  if (report.theme) {
    const t = report.theme;
    expect(t.left >= 0 && t.right <= report.win && t.top >= 0 && t.bottom <= report.winH,
      `${label}: theme button at ${JSON.stringify(t)}`);
  }
  const low = (await page.evaluate(contrastReport,
    '.card-value, .card-label, .ampel-count, .badge, .nav-badge, .lc-badge, .sold-badge, .hint, .muted, '
    + 'th, td, h1, h2, h3, a, button, label, p, li, .flash, .pinnwand-box span, .proto-card div'))
    .filter((r) => r.ratio < 4.5);
  const kinds = new Set();
  for (const r of low) {
    if (kinds.has(r.kind)) continue;
    kinds.add(r.kind);
    problems.push(`${label}: ${r.text} at ${r.ratio.toFixed(2)}:1`);
  }
  const chart = await page.evaluate(chartReport);
  if (chart) {
    expect(chart.x >= 4.5 && chart.y >= 4.5, `${label}: chart ticks ${JSON.stringify(chart)}`);
    expect(chart.grid >= 1.3, `${label}: chart grid barely visible ${JSON.stringify(chart)}`);
  }
  // No raw database, parser or browser text reaches a person on any page or message.
  const text = await page.locator('body').innerText();
  expect(!/UNIQUE constraint|constraint failed|SQLITE_|no such table|The operation either|Could not resolve|Failed to connect/i.test(text),
    `${label}: raw technical text on the page`);
  // Phones: the list and the tables are cards, none scrolls sideways inside itself, and the
  // hint names the long press.
  if (width < 768) {
    const boxes = await page.locator('table.vehicle-table, table.card-table').evaluateAll((els) =>
      els.map((e) => ({ cls: e.className, sw: e.scrollWidth, cw: e.clientWidth })));
    for (const b of boxes) expect(b.sw <= b.cw + 1, `${label}: ${b.cls} scrolls sideways (${b.sw} in ${b.cw})`);
    if (label.startsWith('vehicles-')) {
      const shown = await page.locator('tr.vehicle-row').first().evaluate((r) => getComputedStyle(r).display);
      expect(shown === 'grid', `${label}: vehicle rows are ${shown}, not cards`);
      expect(/gedrückt halten/.test(await page.locator('.hint').first().innerText()), `${label}: touch hint`);
      const row = await page.locator('tr.vehicle-row').first().boundingBox();
      const actions = await page.locator('tr.vehicle-row').first().locator('a', { hasText: 'Bearbeiten' }).boundingBox();
      expect(actions.x + actions.width <= row.x + row.width && actions.y >= row.y,
        `${label}: "Bearbeiten" outside its card`);
    }
  }
  if (label.startsWith('pinnwand') && width >= 1440) {
    const cols = await page.locator('.pinnwand-column').evaluateAll((els) =>
      els.map((e) => e.getBoundingClientRect().toJSON()));
    expect(cols.length === 6, `${label}: ${cols.length} columns`);
    for (const c of cols) expect(c.left >= 0 && c.right <= report.win, `${label}: column at ${c.left}–${c.right}`);
    const legend = await page.locator('.pinnwand-legend').evaluate((e) => e.getBoundingClientRect().toJSON());
    const last = cols[cols.length - 1];
    expect(legend.left >= last.right || legend.top >= Math.max(...cols.map((c) => c.bottom)),
      `${label}: the legend covers the board`);
  }
}

test('every page at phone and desktop width in both themes', async () => {
  const vehicle = server.sql('SELECT id FROM vehicles WHERE sold = 1 LIMIT 1;').trim().split('\n').pop();
  const pages = [
    ['dashboard', '/dashboard'],
    ['reorder', '/dashboard/reorder'],
    ['vehicles', '/vehicles'],
    ['vehicle-new', '/vehicles/new'],
    ['vehicle-edit', `/vehicles/${vehicle}/edit`],
    ['protocol', `/vehicles/${vehicle}/protocol`],
    ['pinnwand', '/pinnwand'],
    ['stats', '/stats/sales'],
    ['stats-year', '/stats/sales?scope=year'],
    ['manufacturers', '/admin/manufacturers'],
    ['models', '/admin/models'],
    ['colors', '/admin/colors'],
    ['users', '/admin/users'],
    ['roles', '/admin/roles'],
    ['account', '/account'],
    ['backup', '/admin/backup'],
    ['update', '/admin/update'],
  ];
  for (const size of WIDTHS) {
    for (const theme of THEMES) {
      const context = await browser.newContext({ viewport: size });
      await context.addInitScript((t) => localStorage.setItem('orvex.theme', t), theme);
      const page = await context.newPage();
      await page.goto(`${server.base}/login`);
      await checkPage(page, `login-${size.width}-${theme}`, size);
      await shoot(page, `layout-login-${size.width}-${theme}`);
      await context.addCookies(admin.cookies);
      for (const [name, path] of pages) {
        const label = `${name}-${size.width}-${theme}`;
        const res = await page.goto(`${server.base}${path}`);
        assert.equal(res.status(), 200, label);
        if (name.startsWith('stats')) await page.waitForFunction(() => !document.getElementById('sales-chart') || window.Chart?.getChart('sales-chart'));
        await checkPage(page, label, size);
        await shoot(page, `layout-${label}`);
      }

      // The dependants dialog of a manufacturer with 25 models fits the window: its list
      // scrolls inside, both answers stay in view, and Escape cancels.
      await page.goto(`${server.base}/admin/manufacturers`);
      await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.locator('table.summary-table tbody tr', { hasText: 'Benda' }).locator('button.link-danger').click(),
      ]);
      const label = `dialog-${size.width}-${theme}`;
      assert.equal(await page.locator('.modal tbody tr').count(), 25);
      const view = await page.evaluate(() => ({ w: window.innerWidth, h: window.innerHeight }));
      for (const target of ['.modal h2', '.modal-actions button', '.modal-actions a']) {
        const r = await page.locator(target).evaluate((e) => e.getBoundingClientRect().toJSON());
        expect(r.top >= 0 && r.bottom <= view.h && r.left >= 0 && r.right <= view.w,
          `${label}: ${target} at ${JSON.stringify(r)}`);
      }
      await checkPage(page, label, size);
      await shoot(page, `layout-${label}`);
      // The keys reach the list at once: Page Down scrolls it inside the dialog.
      await page.keyboard.press('PageDown');
      await page.waitForFunction(() => document.querySelector('.modal-body').scrollTop > 0, null, { timeout: 2000 })
        .catch(() => problems.push(`${label}: Page Down does not scroll the dialog's list`));
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.modal'), null, { timeout: 5000 })
        .catch(() => problems.push(`${label}: Escape leaves the dialog open`));
      await context.close();
    }
  }
  assert.deepEqual(problems, []);
});

test('the chart follows the theme when it is switched', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, storageState: admin });
  const page = await context.newPage();
  await page.goto(`${server.base}/stats/sales?scope=year`);
  await page.waitForFunction(() => window.Chart?.getChart('sales-chart'));
  const tick = () => page.evaluate(() => window.Chart.getChart('sales-chart').options.scales.x.ticks.color);
  const dark = await tick();
  await page.click('#theme-toggle');
  await page.waitForFunction((before) =>
    window.Chart.getChart('sales-chart').options.scales.x.ticks.color !== before, dark, { timeout: 5000 });
  await page.evaluate(contrastReport, '.stats-chart');
  const chart = await page.evaluate(chartReport);
  assert.ok(chart.x >= 4.5 && chart.y >= 4.5, `light after switching: ${JSON.stringify(chart)}`);
  await context.close();
});

// The models page shown for one manufacturer: a change far down the page comes back to the same
// filter and the same scroll place, and names are listed the German way.
test('the models page keeps its filter and scroll place after a change', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 600 }, storageState: admin });
  const page = await context.newPage();
  const benda = server.sqlValue("SELECT id FROM manufacturers WHERE name = 'Benda';");
  const at = `${server.base}/admin/models?manufacturer=${benda}`;
  await page.goto(at);
  const rows = page.locator('table.summary-table tbody tr');
  assert.equal(await rows.count(), 25);
  assert.deepEqual(await rows.first().locator('.color-toggle-btn').evaluateAll((bs) => bs.map((b) => b.title)),
    ['blau', 'grün', 'Ölgrau', 'rot', 'schwarz', 'weiß', LONG]);
  const filter = await page.locator('.models-filter select option').allTextContents();
  assert.deepEqual(filter.slice(1), ['Benda', 'Benelli', 'Kymco', 'Öhlmann', 'Voge', LONG]);

  const last = rows.last();
  const name = await last.locator('td').nth(1).innerText();
  await last.scrollIntoViewIfNeeded();
  const y = await page.evaluate(() => window.scrollY);
  assert.ok(y > 50, `the page must scroll (scrollY ${y})`);
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    last.locator('form:not([action*="/colors/"]) button', { hasText: 'Deaktivieren' }).click(),
  ]);
  assert.equal(page.url(), at);
  await page.waitForFunction((want) => Math.abs(window.scrollY - want) <= 2, y, { timeout: 5000 });
  const changed = rows.filter({ has: page.locator('td', { hasText: new RegExp(`^${name}$`) }) });
  assert.equal(await changed.getAttribute('class'), 'inactive');
  await shoot(page, 'layout-models-kept-place');
  await context.close();
});

// The German rule, told independently of the pages' collators: case and the umlauts' dots are
// not counted and ß reads as ss. Byte order breaks it on this stock ("alpha", "Ätna", "Öhlmann").
const german = (s) => s.toLowerCase().replace(/ß/g, 'ss').normalize('NFD').replace(/[\u0300-\u036f]/g, '');
const outOfOrder = (names) => names.filter((n, i) => i > 0 && german(names[i - 1]) > german(n))
  .map((n) => names[names.indexOf(n) - 1] + ' > ' + n);
const distinct = (names) => names.filter((n, i) => i === 0 || names[i - 1] !== n);
const MANUFACTURERS = ['Benda', 'Benelli', 'Kymco', 'Öhlmann', 'Voge', LONG];
const COLORS = ['blau', 'grün', 'Ölgrau', 'rot', 'schwarz', 'weiß', LONG];

test('the list and the pinboard sort names in German order', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, storageState: admin });
  const page = await context.newPage();
  await page.goto(`${server.base}/vehicles`);
  // Each row's manufacturer, model and colour, in the order shown.
  const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('tr.vehicle-row'), (r) => {
    const model = r.cells[1].firstChild.textContent;
    return { manufacturer: r.cells[1].textContent.slice(model.length), model, color: r.cells[2].textContent };
  }));
  const sortBy = (key) => page.click(`th[data-sort="${key}"]`);

  await sortBy('model');
  let shown = await rows();
  assert.deepEqual(outOfOrder(shown.map((r) => `${r.manufacturer} ${r.model}`)), []);
  assert.deepEqual(distinct(shown.map((r) => r.manufacturer)), MANUFACTURERS);
  const voge = distinct(shown.filter((r) => r.manufacturer === 'Voge').map((r) => r.model));
  assert.deepEqual([...voge.slice(0, 2), ...voge.slice(-2)], VOGE);
  await sortBy('model');
  shown = await rows();
  assert.deepEqual(outOfOrder(shown.map((r) => `${r.manufacturer} ${r.model}`).reverse()), []);

  await sortBy('color');
  assert.deepEqual(distinct((await rows()).map((r) => r.color)), COLORS);
  await sortBy('color');
  assert.deepEqual(distinct((await rows()).map((r) => r.color)), [...COLORS].reverse());

  // The pinboard's columns, and its boxes as the server sends them and as "A–Z" puts them back
  // after "Anzahl".
  await page.goto(`${server.base}/pinnwand`);
  const board = () => page.evaluate(() => Array.from(document.querySelectorAll('.pinnwand-column'), (c) => ({
    name: c.querySelector('.pinnwand-column-header').textContent,
    boxes: Array.from(c.querySelectorAll('.pinnwand-box > header'), (h) => [h.children[1].textContent, h.children[2].textContent]),
  })));
  for (const when of ['sent', 'A–Z']) {
    if (when === 'A–Z') {
      await page.click('.pinnwand-sort-btn[data-sort="count"]');
      await page.click('.pinnwand-sort-btn[data-sort="alpha"]');
    }
    const columns = await board();
    assert.deepEqual(columns.map((c) => c.name), MANUFACTURERS, when);
    for (const c of columns) assert.deepEqual(outOfOrder(c.boxes.map(([m, col]) => `${m} ${col}`)), [], `${when}: ${c.name}`);
    const models = distinct(columns.find((c) => c.name === 'Voge').boxes.map(([m]) => m));
    assert.deepEqual([...models.slice(0, 2), ...models.slice(-2)], VOGE, when);
  }
  await context.close();
});

// Long names in the list, the dashboard, the reorder list and the statistics at desktop width:
// a name takes two lines at most in the list, each of its later groups measured once the
// script has reached it near the window, and a row about three lines elsewhere.
test('rows with long names stay low', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, storageState: admin });
  const page = await context.newPage();
  const tallest = (selector) => page.evaluate(async (sel) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    let most = { h: 0, text: '' };
    let line = 0;
    const groups = document.querySelectorAll('table.vehicle-table tbody.vehicle-rows');
    for (const scope of groups.length ? groups : [document]) {
      const rows = Array.from(scope.querySelectorAll(sel)).filter((r) => /Langname|Reiseenduro/.test(r.textContent));
      if (!rows.length) continue;
      if (groups.length) {
        rows[0].scrollIntoView();
        for (let i = 0; i < 100 && rows.some((r) => r.cells[2].firstChild.nodeType === 3); i++) await frame();
      }
      for (const r of rows) {
        const h = r.getBoundingClientRect().height;
        line = line || parseFloat(getComputedStyle(r.cells[0]).lineHeight);
        if (h > most.h) most = { h, text: r.textContent.replace(/\s+/g, ' ').trim().slice(0, 60) };
      }
    }
    return { ...most, line };
  }, selector);
  await page.goto(`${server.base}/vehicles`);
  const list = await tallest('tr.vehicle-row');
  // The model and the manufacturer (one of them long) two lines at most: three lines and padding.
  assert.ok(list.h > 0 && list.h <= 3 * list.line + 16, `list: ${JSON.stringify(list)}`);
  // The whole names: as the cells' tooltips on hover, and in full while the row has the focus.
  const long = page.locator('tr.vehicle-row', { hasText: WORDY.slice(0, 11) }).first();
  await long.locator('td').nth(1).hover();
  assert.equal(await long.locator('td').nth(1).getAttribute('title'), `${WORDY} — Benelli`);
  const cut = () => long.locator('td:nth-child(2) > b').evaluate((b) => b.scrollHeight > b.clientHeight + 1);
  assert.equal(await cut(), true, 'the long model is cut');
  await long.focus();
  assert.equal(await cut(), false, 'the focused row shows the whole model');
  for (const path of ['/dashboard', '/dashboard/reorder', '/stats/sales?scope=year']) {
    await page.goto(`${server.base}${path}`);
    const most = await tallest('.content table tbody tr');
    assert.ok(most.h > 0 && most.h <= 3 * most.line + 20, `${path}: ${JSON.stringify(most)}`);
  }
  // The pinboard's box headers, pointer and focus elsewhere.
  await page.goto(`${server.base}/pinnwand`);
  const header = await page.evaluate(() => {
    let most = { h: 0, text: '' };
    for (const h of document.querySelectorAll('.pinnwand-box > header')) {
      if (!/Langname|Reiseenduro/.test(h.textContent)) continue;
      const box = h.getBoundingClientRect();
      if (box.height > most.h) most = { h: box.height, text: h.textContent.slice(0, 60) };
    }
    return { ...most, line: parseFloat(getComputedStyle(document.querySelector('.pinnwand-box > header')).lineHeight) };
  });
  assert.ok(header.h > 0 && header.h <= 3 * header.line + 4, `pinboard: ${JSON.stringify(header)}`);
  await context.close();

  // How the long names look in the list and on the pinboard at both widths in both themes.
  for (const size of WIDTHS) {
    for (const theme of THEMES) {
      const shots = await browser.newContext({ viewport: size, storageState: admin });
      await shots.addInitScript((t) => localStorage.setItem('orvex.theme', t), theme);
      const p = await shots.newPage();
      await p.goto(`${server.base}/vehicles`);
      await p.locator('tr.vehicle-row', { hasText: 'Reiseenduro' }).first().scrollIntoViewIfNeeded();
      await shoot(p, `layout-long-vehicles-${size.width}-${theme}`);
      await p.goto(`${server.base}/pinnwand`);
      await p.locator('.pinnwand-box', { hasText: 'Reiseenduro' }).first().scrollIntoViewIfNeeded();
      // The boxes come into view laid out but painted a frame later (content-visibility).
      await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await shoot(p, `layout-long-pinnwand-${size.width}-${theme}`);
      await shots.close();
    }
  }
});

// An installation whose update server cannot be reached, at both widths in both themes (one
// pair each): a calm note and "fehlgeschlagen" first, then after the administrator's check one
// German message by its cause, and no English library text anywhere.
test('the update page without an update server', async () => {
  const offline = await startServer({
    env: { ORVEX_UPDATE_DISABLED: '', ORVEX_UPDATE_URL: 'http://127.0.0.1:1/updates/windows/latest.json' },
  });
  const found = problems.length;
  try {
    for (const [size, theme] of [[WIDTHS[0], 'light'], [WIDTHS[1], 'dark']]) {
      const label = `update-offline-${size.width}-${theme}`;
      const context = await browser.newContext({ viewport: size });
      await context.addInitScript((t) => localStorage.setItem('orvex.theme', t), theme);
      const page = await context.newPage();
      await login(page, offline, 'admin', offline.adminPassword);
      await page.goto(`${offline.base}/admin/update`);
      assert.equal(await page.locator('.flash-error').count(), 0, label);
      assert.match(await page.locator('.update-not-yet').innerText(),
        /^Noch keine Verbindung zum Update-Server\..*\(Update-Server nicht erreichbar: Verbindung abgelehnt oder Server nicht erreichbar\)$/s, label);
      assert.equal(await page.locator('.update-failed').innerText(), 'fehlgeschlagen', label);
      await checkPage(page, label, size);
      await shoot(page, `layout-${label}`);

      await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.locator('button', { hasText: 'Nach Updates suchen' }).click(),
      ]);
      assert.deepEqual(await page.locator('.flash-error').allInnerTexts(),
        ['Update-Server nicht erreichbar: Verbindung abgelehnt oder Server nicht erreichbar'], label);
      assert.equal(await page.locator('.update-not-yet').count(), 0, label);
      assert.equal(await page.locator('.update-failed').innerText(), 'fehlgeschlagen', label);
      await checkPage(page, `${label}-checked`, size);
      await shoot(page, `layout-${label}-checked`);
      await context.close();
    }
  } finally {
    await offline.stop();
  }
  assert.deepEqual(problems.slice(found), []);
});

// Each refusal a person meets reads in German inside the page (the frame, or the login frame):
// taken names, a name of spaces, an unknown address and, last because it locks this browser's
// address out for a minute, the sixth login in a minute. The page checks (no raw database or
// browser text, no sideways overflow, contrast) run on each answer, at phone width.
test('refusals in German inside the page', async () => {
  const size = WIDTHS[0];
  const found = problems.length;
  const context = await browser.newContext({ viewport: size, storageState: admin });
  await context.addInitScript(() => localStorage.setItem('orvex.theme', 'light'));
  const page = await context.newPage();
  const cases = [
    { name: 'user-taken', at: '/admin/users', fill: { 'input[name="username"]': 'admin', 'input[name="password"]': 'lang-genug-1' },
      send: 'form[action="/admin/users"] button[type="submit"]', status: 400, says: 'Benutzername ist schon vergeben.' },
    { name: 'role-taken', at: '/admin/roles', fill: { '.role-create-bar input[name="name"]': 'user' },
      send: '.role-create-bar button[type="submit"]', status: 200, says: 'Rolle gibt es schon.' },
    { name: 'name-of-spaces', at: '/admin/colors', fill: { '.inline-form input[name="name"]': '   ' },
      send: '.inline-form button[type="submit"]', status: 400, says: 'Name darf nicht leer sein' },
    { name: 'manufacturer-taken', at: '/admin/manufacturers', fill: { '.inline-form input[name="name"]': 'Benda' },
      send: '.inline-form button[type="submit"]', status: 200, says: 'Hersteller „Benda“ gibt es schon.' },
    { name: 'unknown-address', at: '/gibt-es-nicht', status: 404, says: 'Diese Seite gibt es nicht.' },
  ];
  for (const c of cases) {
    const label = `refusal-${c.name}-${size.width}`;
    let res = await page.goto(`${server.base}${c.at}`);
    if (c.send) {
      for (const [field, value] of Object.entries(c.fill)) await page.fill(field, value);
      [res] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(c.send)]);
    }
    assert.equal(res.status(), c.status, label);
    assert.equal(await page.locator('.sidebar').count(), 1, `${label}: inside the page frame`);
    assert.match(await page.locator('.content').innerText(), new RegExp(c.says.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), label);
    await checkPage(page, label, size);
    await shoot(page, `layout-${label}`);
  }
  await context.close();

  // Logins until the limiter answers; its answer stands in the login frame.
  const guest = await browser.newContext({ viewport: size });
  const login = await guest.newPage();
  let res = null;
  for (let i = 0; i < 6 && (!res || res.status() !== 429); i++) {
    await login.goto(`${server.base}/login`);
    await login.fill('input[name="username"]', 'niemand');
    await login.fill('input[name="password"]', 'falsch');
    [res] = await Promise.all([login.waitForNavigation({ waitUntil: 'load' }), login.click('button[type="submit"]')]);
  }
  assert.equal(res.status(), 429);
  assert.match(await login.locator('body').innerText(), /Zu viele Anmeldeversuche\. Bitte warten Sie eine Minute\./);
  assert.equal(await login.locator('.login-card').count(), 1, 'inside the login frame');
  await checkPage(login, `refusal-login-limit-${size.width}`, size);
  await shoot(login, `layout-refusal-login-limit-${size.width}`);
  await guest.close();
  assert.deepEqual(problems.slice(found), []);
});
