// The backup page in a real browser: a backup on demand, its download, the upload of that very
// file with the confirmation, the landing on the login page with the notice, and the safety
// backup that the restore left in the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, login, screenshot, newPage } from './lib.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const sqlValue = (query) => server.sqlValue(query);

test('backup, download, upload and restore, log in again, see the safety backup', async () => {
  const { context, page } = await newPage(browser);
  await login(page, server, 'admin', server.adminPassword);

  await page.goto(`${server.base}/admin/backup`);
  assert.equal(await page.title(), 'Datensicherung – ORVEX');
  assert.equal((await page.locator('.backup-table tr.empty').innerText()).trim(), 'Noch keine Sicherungen vorhanden.');
  assert.match(await page.locator('.backup-info').innerText(), /Automatische Sicherung ist abgeschaltet/);

  // While the backup runs (held here until the page shows it), its button says so and cannot
  // be pressed a second time.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/admin/backup/create', async (route) => { await held; await route.continue(); });
  const created = Promise.all([page.waitForURL(/\/admin\/backup\?ok=/), page.click('button:has-text("Jetzt sichern")')]);
  await page.waitForFunction(() => {
    const b = document.querySelector('.page-header button');
    return b !== null && b.disabled && b.textContent === 'Sicherung läuft …';
  });
  release();
  await created;
  await page.unroute('**/admin/backup/create');
  const flash = (await page.locator('.flash.flash-info').innerText()).trim();
  const name = flash.match(/^Sicherung (orvex-\d{8}-\d{6}-manuell\.db) erstellt\.$/)?.[1];
  assert.ok(name, flash);
  const rows = page.locator('.backup-table tbody tr');
  assert.equal(await rows.count(), 1);
  assert.equal((await rows.first().locator('td').nth(1).innerText()).trim(), 'von Hand');
  await screenshot(page, 'backup-list');

  // A change after the backup, which the restore must take back.
  server.sql("INSERT INTO manufacturers (name) VALUES ('NachDerSicherung');");

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('.backup-actions a:has-text("Herunterladen")'),
  ]);
  assert.equal(download.suggestedFilename(), name);
  const file = join(server.dir, 'downloads', name);
  await download.saveAs(file);
  assert.equal(readFileSync(file).subarray(0, 16).toString('latin1'), 'SQLite format 3\0');

  await page.setInputFiles('.update-box input[name="file"]', file);
  await page.check('.update-box input[name="confirm"]');
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/login'),
    page.click('button:has-text("Hochladen und wiederherstellen")'),
  ]);
  const info = (await page.locator('.flash.flash-info').innerText()).trim();
  const safety = info.match(/Der vorherige Stand ist als (orvex-\d{8}-\d{6}-vor-wiederherstellung\.db) gesichert\./)?.[1];
  assert.ok(safety, info);
  assert.ok(info.startsWith(`Die Daten aus ${name} wurden wiederhergestellt.`), info);
  assert.ok(info.endsWith('Bitte melde dich neu an.'), info);
  assert.equal((await context.cookies()).filter((c) => c.name === 'orvex_session').length, 0);
  assert.equal(sqlValue("SELECT COUNT(*) FROM manufacturers WHERE name = 'NachDerSicherung';"), '0');
  assert.equal(sqlValue('SELECT COUNT(*) FROM sessions;'), '0');
  await screenshot(page, 'backup-restored-login');

  await login(page, server, 'admin', server.adminPassword);
  await page.goto(`${server.base}/admin/backup`);
  const labels = await page.locator('.backup-table tbody tr td:nth-child(2)').allInnerTexts();
  assert.deepEqual(labels.map((s) => s.trim()).sort(), ['von Hand', 'vor Wiederherstellung']);
  assert.equal(await page.locator(`a[href="/admin/backup/download/${safety}"]`).count(), 1);
  await page.locator('.backup-restore summary').first().click();
  await screenshot(page, 'backup-after-restore');
  await context.close();
});

test('on a phone the opened restore form is not clipped by the table and restores', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await login(page, server, 'admin', server.adminPassword);
  await page.goto(`${server.base}/admin/backup`);
  await Promise.all([page.waitForURL(/ok=/), page.click('text=Jetzt sichern')]);

  // The last row's form has no rows below it to hang over.
  await page.locator('.backup-restore summary').last().click();
  const button = page.locator('.backup-restore button').last();
  // The table is its own sideways scroll box there; the opened form must make its row taller
  // rather than hang out of the box, where it is clipped to a sliver.
  const clipped = await page.locator('.backup-table').evaluate((t) => t.scrollHeight - t.clientHeight);
  await screenshot(page, 'backup-restore-phone');
  assert.ok(clipped <= 1, `the table hides ${clipped}px of the restore form`);
  await page.locator('.backup-restore input[name="confirm"]').last().check();
  await Promise.all([page.waitForURL((u) => u.pathname === '/login'), button.click()]);
  assert.match(await page.textContent('.flash-info'), /wurden wiederhergestellt/);
  await context.close();
});
