// The page frame in a real browser: login and logout, the sidebar that follows the role, and
// theme and sidebar state kept in browser storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, login, screenshot, createRoleAndUser, TEST_PASSWORD, newPage,
} from './lib.mjs';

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


const texts = (page, selector) => page.locator(selector).allTextContents();

test('login page, failed login and passkey button', async () => {
  const { context, page } = await newPage(browser);
  await page.goto(`${server.base}/login?info=${encodeURIComponent('Sicherung <wiederhergestellt>')}`);
  assert.equal(await page.title(), 'Login – ORVEX');
  assert.equal(await page.locator('.flash-info').innerText(), 'Sicherung <wiederhergestellt>');
  // Over an IP address passkeys cannot work: no button, the sentence that says why.
  assert.equal(await page.locator('#passkeyBtn').isVisible(), false);
  assert.equal(await page.locator('.passkey-why').count(), 1);
  assert.equal(await page.locator('#flashMsg').isVisible(), false);
  assert.equal(await page.locator('.login-download').count(), 0);
  // Autofocus is applied after the page has loaded, later on a busy machine: wait for it.
  await page.waitForFunction(() => document.activeElement?.name === 'username', null, { timeout: 5000 });
  await screenshot(page, 'login');

  // The password is taken as sent: the right one with a trailing blank is wrong.
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', `${server.adminPassword} `);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type="submit"]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('.login-card .flash-error:not(#flashMsg)').innerText(), 'Ungültige Anmeldedaten');
  assert.equal(await page.inputValue('input[name="username"]'), '');
  await context.close();

  // Over a host name (localhost) Chromium has WebAuthn and the button is offered.
  const named = await newPage(browser);
  await named.page.goto(`${server.base.replace('127.0.0.1', 'localhost')}/login`);
  assert.ok(await named.page.locator('#passkeyBtn').isVisible(), 'chromium has WebAuthn');
  assert.equal(await named.page.locator('.passkey-why').count(), 0);
  await named.context.close();

  // Without WebAuthn the button is not offered at all.
  const bare = await newPage(browser);
  await bare.page.addInitScript(() => { delete window.PublicKeyCredential; });
  await bare.page.goto(`${server.base}/login`);
  assert.equal(await bare.page.locator('#passkeyBtn').isVisible(), false);
  await bare.context.close();
});

test('admin sees the whole frame and logs out', async () => {
  const { context, page } = await newPage(browser);
  // The name is trimmed of white space, a pasted no-break space included.
  await login(page, server, ' \u00a0admin\t', server.adminPassword);
  await page.goto(`${server.base}/dashboard`);
  assert.equal(await page.title(), 'Dashboard – ORVEX');
  assert.deepEqual(await texts(page, '.sidebar .section-label'),
    ['Übersicht', 'Stammdaten', 'Verwaltung', 'Mein Konto']);
  assert.deepEqual(await texts(page, '.sidebar a .label'), [
    'Dashboard', 'Fahrzeuge', 'Pinnwand', 'Nachbestellen', 'Verkaufsstatistik',
    'Hersteller', 'Modelle', 'Farben',
    'Benutzer', 'Rollen', 'Datensicherung', 'System-Update',
    'Passwort',
  ]);
  assert.equal(await page.locator('.sidebar a.active .label').innerText(), 'Dashboard');
  assert.equal(await page.locator('.sidebar .nav-badge').count(), 0, 'updates are switched off');
  assert.equal(await page.locator('.user-menu .user-name').innerText(), 'admin');
  assert.equal(await page.locator('.user-menu .badge').innerText(), 'Admin');
  assert.match(await page.locator('.app-version').innerText(), /^ORVEX \d{4}\.\d+\.\d+\.\d+$/);
  // The title font is served by the program itself.
  assert.equal((await page.request.get(`${server.base}/static/orbitron-bold.woff2`)).status(), 200);
  assert.ok(await page.evaluate(() => document.fonts.check('700 22px Orbitron')));
  await screenshot(page, 'frame-admin');

  // Shared table styles reach the pages' markup: the empty row of a list is the row class, its
  // text starts at the left like every other text, also where a last-column rule would push it
  // to the right (the statistics table).
  for (const path of ['/vehicles', '/stats/sales']) {
    await page.goto(`${server.base}${path}`);
    assert.equal(await page.locator('tr.empty td').evaluate((td) => getComputedStyle(td).textAlign), 'left', path);
  }

  await Promise.all([page.waitForURL('**/login'), page.click('.user-menu button.link')]);
  await page.goto(`${server.base}/dashboard`);
  assert.equal(new URL(page.url()).pathname, '/login', 'the session is gone');
  await context.close();
});

test('a role with only roles.manage sees just its entries', async () => {
  createRoleAndUser(server, { role: 'rollenpflege', permissions: ['roles.manage'], username: 'rita' });
  const { context, page } = await newPage(browser);
  await login(page, server, 'rita', TEST_PASSWORD);
  await page.goto(`${server.base}/account`);
  assert.deepEqual(await texts(page, '.sidebar .section-label'), ['Verwaltung', 'Mein Konto']);
  assert.deepEqual(await texts(page, '.sidebar a .label'), ['Rollen', 'Passwort']);
  assert.equal(await page.locator('.user-menu .badge').count(), 0);
  await screenshot(page, 'frame-roles-only');
  await context.close();
});

test('theme and sidebar state survive a reload', async () => {
  const { context, page } = await newPage(browser);
  await login(page, server, 'admin', server.adminPassword);
  await page.goto(`${server.base}/account`);
  const bodyHas = (cls) => page.evaluate((c) => document.body.classList.contains(c), cls);
  assert.equal(await bodyHas('light'), false, 'dark by default');
  assert.equal(await page.locator('#theme-toggle').innerText(), '🌙');

  await page.click('#theme-toggle');
  await page.click('#sidebar-toggle');
  assert.equal(await bodyHas('light'), true);
  assert.equal(await bodyHas('sidebar-collapsed'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('orvex.theme')), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvex.sidebarCollapsed')), '1');

  await page.reload();
  assert.equal(await bodyHas('light'), true);
  assert.equal(await bodyHas('sidebar-collapsed'), true);
  assert.equal(await page.locator('#theme-toggle').innerText(), '☀️');
  assert.equal(await page.locator('.sidebar .label').first().isVisible(), false);
  await screenshot(page, 'frame-light-collapsed');

  await page.click('#theme-toggle');
  await page.click('#sidebar-toggle');
  await page.reload();
  assert.equal(await bodyHas('light'), false);
  assert.equal(await bodyHas('sidebar-collapsed'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('orvex.theme')), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvex.sidebarCollapsed')), '0');

  // Narrow windows always get the narrow sidebar.
  await page.setViewportSize({ width: 700, height: 800 });
  // The width animates; wait until it has settled at the narrow size.
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 56);
  assert.equal(await page.locator('.sidebar .label').first().isVisible(), false);
  await screenshot(page, 'frame-narrow');
  await context.close();
});
