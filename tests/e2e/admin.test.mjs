// The administration pages in a real browser: master data with the colour allowances that the
// vehicle form then offers, the dependants dialog, a role with a single permission and a user
// who holds it, and a password reset whose shown password logs in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

// Waits for the page the action leads to: the current page's load state would already be
// reached before the click's navigation starts.
async function submit(page, action) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
}

// The table row with a cell that reads exactly `text`.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const row = (page, text) => page.locator('table.summary-table tbody tr')
  .filter({ has: page.locator('td', { hasText: exactly(text) }) }).first();

test('master data: create, allow a colour, see it offered, delete through the dialog', async () => {
  const { context, page } = await newPage(browser);
  await login(page, server, 'admin', server.adminPassword);

  await page.goto(`${server.base}/admin/manufacturers`);
  assert.equal(await page.title(), 'Hersteller – ORVEX');
  await page.fill('.inline-form input[name="name"]', 'Testwerk');
  await submit(page, () => page.click('.inline-form button[type="submit"]'));
  assert.equal(new URL(page.url()).pathname, '/admin/manufacturers');
  assert.equal(await row(page, 'Testwerk').count(), 1);
  await screenshot(page, 'admin-manufacturers');

  await page.goto(`${server.base}/admin/colors`);
  await page.fill('.inline-form input[name="name"]', 'Perlweiß');
  await submit(page, () => page.click('.inline-form button[type="submit"]'));
  assert.equal(await row(page, 'Perlweiß').count(), 1);
  await screenshot(page, 'admin-colors');

  await page.goto(`${server.base}/admin/models`);
  await page.selectOption('.inline-form select[name="manufacturer_id"]', { label: 'Testwerk' });
  await page.fill('.inline-form input[name="name"]', 'TW 125');
  await submit(page, () => page.click('.inline-form button[type="submit"]'));
  const model = row(page, 'TW 125');
  assert.equal(await model.locator('td').nth(2).innerText(), '✓');
  const pearl = model.locator('button.color-toggle-btn[title="Perlweiß"]');
  assert.equal(await pearl.getAttribute('class'), 'color-toggle-btn');
  await submit(page, () => pearl.click());
  assert.equal(
    await row(page, 'TW 125').locator('button.color-toggle-btn[title="Perlweiß"]').getAttribute('class'),
    'color-toggle-btn color-toggle-active',
  );
  await screenshot(page, 'admin-models');

  // The vehicle form offers exactly the allowed colour for the model.
  await page.goto(`${server.base}/vehicles/new`);
  await page.selectOption('#vf-model', { label: 'TW 125 — Testwerk' });
  await page.waitForFunction(() => document.querySelectorAll('#vf-color option').length > 1);
  const offered = await page.locator('#vf-color option').allTextContents();
  assert.deepEqual(offered, ['Farbe wählen', 'Perlweiß']);
  await page.selectOption('#vf-color', { label: 'Perlweiß' });
  await submit(page, () => page.click('#vehicle-form button[type="submit"]'));

  // Deleting the manufacturer names its model with the vehicle; confirming removes all.
  await page.goto(`${server.base}/admin/manufacturers`);
  await submit(page, () => row(page, 'Testwerk').locator('button.link-danger').click());
  const dialog = page.locator('.modal-overlay .modal');
  assert.ok(await dialog.isVisible());
  assert.equal(await dialog.locator('h2').innerText(), 'Abhängigkeiten gefunden');
  assert.match(await dialog.innerText(), /Der Hersteller Testwerk ist noch mit folgenden Modellen verknüpft:/);
  assert.deepEqual(await dialog.locator('tbody td').allTextContents(), ['TW 125', '1']);
  await screenshot(page, 'admin-manufacturers-dialog');

  // "Abbrechen" leaves everything in place.
  await submit(page, () => dialog.locator('a.button-secondary').click());
  assert.equal(await page.locator('.modal-overlay').count(), 0);
  assert.equal(await row(page, 'Testwerk').count(), 1);

  await submit(page, () => row(page, 'Testwerk').locator('button.link-danger').click());
  await submit(page, () => page.locator('.modal-actions button.button-danger').click());
  assert.equal(new URL(page.url()).pathname, '/admin/manufacturers');
  assert.equal(await row(page, 'Testwerk').count(), 0);
  assert.equal(sqlValue("SELECT COUNT(1) FROM models WHERE name = 'TW 125';"), '0');
  await context.close();
});

test('a role with only masterdata.read, a user who has it, and a password reset', async () => {
  const { context, page } = await newPage(browser);
  await login(page, server, 'admin', server.adminPassword);

  await page.goto(`${server.base}/admin/roles`);
  await page.fill('.role-create-bar input[name="name"]', 'Lesend');
  await submit(page, () => page.click('.role-create-bar button[type="submit"]'));
  const card = page.locator('.role-card', { has: page.locator('h2', { hasText: /^Lesend$/ }) });
  const box = (key) => card.locator(`input[name="perm_${key}"]`);
  assert.ok(await box('inventory.read').isChecked());
  assert.ok(await box('inventory.write').isChecked());
  assert.equal(await box('masterdata.read').isChecked(), false);
  // The switches are labels around hidden checkboxes: clicking the label toggles.
  await card.locator('label.perm-item', { hasText: 'Bestand anzeigen' }).click();
  await card.locator('label.perm-item', { hasText: 'Bestand bearbeiten' }).click();
  await card.locator('label.perm-item', { hasText: 'Stammdaten anzeigen' }).click();
  await submit(page, () => card.locator('.role-card-footer button').click());
  assert.ok(await box('masterdata.read').isChecked());
  assert.equal(await box('inventory.read').isChecked(), false);
  assert.equal(sqlValue("SELECT group_concat(permission) FROM role_permissions WHERE role_name = 'Lesend';"),
    'masterdata.read');

  const adminCard = page.locator('.role-card', { has: page.locator('h2', { hasText: /^admin$/ }) });
  assert.ok(await adminCard.locator('input[type="checkbox"]').first().isDisabled());
  assert.equal(await adminCard.locator('.role-card-footer').count(), 0);
  assert.equal(await adminCard.locator('.badge').innerText(), 'System');
  await screenshot(page, 'admin-roles');

  await page.goto(`${server.base}/admin/users`);
  await page.fill('.inline-form input[name="username"]', 'leserin');
  await page.fill('.inline-form input[name="password"]', 'leserin-start');
  assert.equal(await page.locator('.inline-form select[name="role"]').first().inputValue(), 'user');
  await page.selectOption('.inline-form select[name="role"] >> nth=0', 'Lesend');
  await submit(page, () => page.click('form.inline-form[action="/admin/users"] button[type="submit"]'));
  assert.equal(await row(page, 'leserin').locator('select[name="role"]').inputValue(), 'Lesend');

  // The reset asks first: declined, nothing happens; accepted, the page after the redirect
  // shows the new password once, and a reload neither shows it nor resets again.
  const resetQuestions = [];
  let accept = false;
  const onDialog = async (d) => { resetQuestions.push(d.message()); await (accept ? d.accept() : d.dismiss()); };
  page.on('dialog', onDialog);
  await row(page, 'leserin').locator('form[action$="/reset"] button').click();
  assert.doesNotMatch(await page.locator('.content').innerText(), /Neues Passwort/);
  accept = true;
  await submit(page, () => row(page, 'leserin').locator('form[action$="/reset"] button').click());
  page.off('dialog', onDialog);
  assert.deepEqual(resetQuestions, Array(2).fill('Das Passwort von „leserin“ zurücksetzen? Das bisherige Passwort gilt dann nicht mehr.'));
  assert.equal(new URL(page.url()).pathname, '/admin/users');
  const shown = await page.locator('.content > .flash.flash-info, .flash.flash-info').first().innerText();
  const m = shown.match(/^Neues Passwort für „leserin": (\S{16}) — bitte sicher übermitteln, wird nicht erneut angezeigt\.$/);
  assert.ok(m, shown);
  await screenshot(page, 'admin-users-reset');
  await page.reload();
  assert.doesNotMatch(await page.locator('.content').innerText(), /Neues Passwort/);
  await screenshot(page, 'admin-users');

  // The new user sees only what the role allows.
  const reader = await newPage(browser);
  await login(reader.page, server, 'leserin', m[1]);
  await reader.page.goto(`${server.base}/admin/manufacturers`);
  assert.equal(await reader.page.title(), 'Hersteller – ORVEX');
  const groups = await reader.page.locator('.sidebar .section-label').allTextContents();
  assert.deepEqual(groups, ['Stammdaten', 'Mein Konto']);
  const denied = await reader.page.request.get(`${server.base}/dashboard`);
  assert.equal(denied.status(), 403);
  assert.equal(await denied.text(), 'Keine Berechtigung: inventory.read\n');
  await reader.page.fill('.inline-form input[name="name"]', 'Verboten');
  await submit(reader.page, () => reader.page.click('.inline-form button[type="submit"]'));
  // Refused inside the page frame, with the way back; no bare text page.
  assert.equal(await reader.page.locator('.refusal-text').innerText(), 'Keine Berechtigung: masterdata.write');
  assert.equal(await reader.page.locator('.refusal-text').getAttribute('data-status'), '403');
  assert.equal(await reader.page.locator('.refusal-ways a', { hasText: 'Zurück' }).getAttribute('href'), '/admin/manufacturers');
  await screenshot(reader.page, 'refusal-403');
  await reader.page.goto(`${server.base}/gibt-es-nicht`);
  assert.equal(await reader.page.locator('h1').innerText(), 'Seite nicht gefunden');
  assert.equal(await reader.page.locator('.refusal-text').innerText(), 'Diese Seite gibt es nicht.');
  await reader.page.goto(`${server.base}/account`);
  assert.match(await reader.page.locator('.content').innerText(), /Angemeldet als leserin \(Rolle: Lesend\)\./);
  await screenshot(reader.page, 'account');
  await reader.context.close();

  // Deleting asks the browser first; declining keeps the user.
  const questions = [];
  page.on('dialog', async (d) => {
    questions.push(d.message());
    await (questions.length === 1 ? d.dismiss() : d.accept());
  });
  await row(page, 'leserin').locator('form[action$="/delete"] button').click();
  assert.deepEqual(questions, ['Benutzer löschen?']);
  assert.equal(await row(page, 'leserin').count(), 1);
  await submit(page, () => row(page, 'leserin').locator('form[action$="/delete"] button').click());
  assert.equal(questions.length, 2);
  assert.equal(await row(page, 'leserin').count(), 0);
  // No delete button in the administrator's own row.
  assert.equal(await row(page, 'admin').locator('form[action$="/delete"]').count(), 0);
  await context.close();
});
