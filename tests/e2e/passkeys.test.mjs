// Passkeys in a real browser with the DevTools virtual authenticator (CTAP2, resident keys, user
// verification): register on the account page, log in without a user name, a replayed finish
// refused, delete, and no login with the deleted passkey.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, login, screenshot, newPage } from './lib.mjs';

let server;
let browser;
let site;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // Browsers take no IP address as relying-party id; localhost is a host name and, over plain
  // HTTP, still a secure context.
  site = { ...server, base: server.base.replace('127.0.0.1', 'localhost') };
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function addAuthenticator(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return { cdp, authenticatorId };
}

// The number a COUNT query gives (the last line: the busy-timeout pragma echoes its value first).
const count = (sql) => Number(server.sql(sql).trim().split('\n').pop());
const sessionCount = () => count('SELECT COUNT(*) FROM sessions;');

async function logout(page) {
  await Promise.all([page.waitForURL((u) => u.pathname === '/login'), page.click('.logout-form button')]);
}

test('register, log in with the passkey, replay refused, delete, login refused', async () => {
  const { context, page } = await newPage(browser);
  const { cdp, authenticatorId } = await addAuthenticator(context, page);
  page.on('dialog', (d) => d.accept());

  await login(page, site, 'admin', server.adminPassword);
  await page.goto(`${site.base}/account`);
  assert.equal(await page.locator('.muted', { hasText: 'Noch keine Passkeys registriert.' }).count(), 1);
  // A refused finish shows the server's text after "Fehler: " and gives the button back.
  await page.route('**/passkey/register/finish*', (route) => route.continue({ postData: '{}' }));
  await page.click('#registerPasskeyBtn');
  await page.waitForSelector('#passkeyMsg .flash-error');
  assert.match(await page.locator('#passkeyMsg .flash-error').innerText(), /^Fehler: Antwort des Browsers: /);
  assert.equal(await page.locator('#registerPasskeyBtn').innerText(), 'Passkey hinzufügen');
  assert.ok(await page.locator('#registerPasskeyBtn').isEnabled());
  await page.unroute('**/passkey/register/finish*');

  await page.fill('#passkeyName', '  Werkstatt-PC ');
  await Promise.all([
    page.waitForSelector('#passkeyMsg .flash-info'),
    page.click('#registerPasskeyBtn'),
  ]);
  assert.equal(await page.locator('#passkeyMsg .flash-info').innerText(),
    'Passkey erfolgreich registriert. Seite wird neu geladen…');
  await page.waitForSelector('table.data-table td');
  const cells = await page.locator('table.data-table tbody tr td').allTextContents();
  assert.equal(cells[0], 'Werkstatt-PC');
  assert.match(cells[1], /^\d\d\.\d\d\.\d{4} \d\d:\d\d CES?T$/, 'Berlin time with its zone');
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  assert.equal(credentials.length, 1);
  assert.ok(credentials[0].isResidentCredential);
  assert.equal(Buffer.from(credentials[0].userHandle, 'base64').toString('hex'), '0000000000000001');
  await screenshot(page, 'account-passkey');

  // Log in with the passkey alone: no user name is typed.
  await logout(page);
  let finishBody;
  page.on('request', (req) => {
    if (req.url().endsWith('/passkey/login/finish')) finishBody = req.postData();
  });
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#passkeyBtn')]);
  assert.equal(count("SELECT COUNT(*) FROM audit_log WHERE action = 'passkey_login_success' AND user_id = 1;"), 1);

  // The same finish body again, with the same ceremony cookie: the ceremony is used up.
  const before = sessionCount();
  const replay = await page.evaluate(async (body) => {
    const res = await fetch('/passkey/login/finish', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    return { status: res.status, text: await res.text() };
  }, finishBody);
  assert.equal(replay.status, 401);
  assert.equal(replay.text.trim(), 'Authentifizierung fehlgeschlagen');
  assert.equal(sessionCount(), before);

  // Delete it on the account page.
  await page.goto(`${site.base}/account`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/account'), page.click('table.data-table button.link-danger')]);
  assert.equal(await page.locator('table.data-table').count(), 0);
  assert.equal(await page.locator('.muted', { hasText: 'Noch keine Passkeys registriert.' }).count(), 1);

  // The authenticator still holds the key, the server no longer knows it.
  await logout(page);
  await page.click('#passkeyBtn');
  await page.waitForSelector('#flashMsg:not([hidden])');
  assert.equal(await page.locator('#flashMsg').innerText(),
    'Passkey-Anmeldung fehlgeschlagen: Authentifizierung fehlgeschlagen');
  assert.equal(await page.locator('#passkeyBtn').innerText(), 'Mit Passkey anmelden');
  assert.equal(new URL(page.url()).pathname, '/login');
  await context.close();
});

test('without WebAuthn the account page offers no registration', async () => {
  const { context, page } = await newPage(browser);
  await page.addInitScript(() => { delete window.PublicKeyCredential; });
  await login(page, site, 'admin', server.adminPassword);
  await page.goto(`${site.base}/account`);
  assert.equal(await page.locator('#passkeyRegArea').isVisible(), false);
  await context.close();
});

test('an address passkeys cannot work on says why; a ceremony can be cancelled, in German', async () => {
  // Over an IP address the browser refuses the relying party: no button, one sentence why.
  const { context, page } = await newPage(browser);
  await page.goto(`${server.base}/login`);
  assert.equal(await page.locator('#passkeyBtn').isVisible(), false);
  assert.match(await page.locator('.passkey-why').innerText(), /Host-Namen mit https \(oder über localhost\).*ORVEX_RPID und ORVEX_RPORIGIN/);
  await screenshot(page, 'passkey-why-login');
  await context.close();

  // Over localhost with no authenticator answering, "Abbrechen" ends the wait. A virtual
  // authenticator that never sees a touch stands in for the key nobody presses: without one,
  // headless Chromium may hold the page's input behind its own passkey prompt.
  const other = await newPage(browser);
  const cdp = await other.context.newCDPSession(other.page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'usb', hasResidentKey: true, hasUserVerification: true,
               isUserVerified: false, automaticPresenceSimulation: false },
  });
  await other.page.goto(`${site.base}/login`);
  await other.page.click('#passkeyBtn');
  await other.page.click('.passkey-cancel');
  await other.page.waitForSelector('#flashMsg:not([hidden])');
  assert.equal(await other.page.locator('#flashMsg').innerText(), 'Passkey-Anmeldung fehlgeschlagen: Abgebrochen.');
  assert.doesNotMatch(await other.page.locator('body').innerText(), /operation|w3\.org|timed out/i);
  assert.equal(await other.page.locator('.passkey-cancel').count(), 0);
  assert.equal(await other.page.locator('#passkeyBtn').innerText(), 'Mit Passkey anmelden');
  await screenshot(other.page, 'passkey-cancelled');
  await other.context.close();
});
