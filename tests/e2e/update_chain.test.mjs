// The whole self-update on loopback: a second ORVEX hands out a release signed with a key made
// for this test; the first one (the chain's test program with this build's version) finds it,
// the administrator installs it in Chromium, the updater downloads and verifies it and runs
// "update-apply" as the update service (a child process), which verifies again and starts the
// setup detached. The setup — a shell script standing in for the Windows setup — stops the
// server, puts the program with the higher version in place and starts it; the restarted
// server reports the result and the page follows it to the new version. Then the refusals:
// each leaves nothing executed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync, copyFileSync, chmodSync, appendFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, newPage, login, screenshot, waitFor, freePort } from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = dirname(process.env.ORVEX_BINARY || join(here, '..', '..', 'build', 'orvex'));
const releaseTool = join(buildDir, 'orvex-release');
const oldProgram = join(buildDir, 'orvex-chain-old');
const newProgram = join(buildDir, 'orvex-chain-new');
const currentVersion = execFileSync(oldProgram, ['version']).toString().trim();
const newVersion = execFileSync(newProgram, ['version']).toString().trim();

let root;
let browser;
before(async () => {
  // Inside the build folder, not the shared temporary one: update-apply writes its log and its
  // work folder only where nobody but the administrator (here: this user) can change anything.
  root = mkdtempSync(join(buildDir, 'chain-'));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

// A fresh folder inside the test's own.
function folder(...parts) {
  const p = join(root, ...parts);
  mkdirSync(p, { recursive: true });
  return p;
}

function keygen(name) {
  return execFileSync(releaseTool, ['keygen', join(root, name)]).toString().trim();
}

// Signs `setup` (a file in the distribution's windows folder) as `version`.
function sign(keyName, setup, version, notes = 'Neu in dieser Version:\n- Aktualisierung mit einem Klick') {
  const notesFile = join(root, 'notes.txt');
  writeFileSync(notesFile, notes);
  execFileSync(releaseTool, ['sign', '--key', join(root, keyName), setup, version, '--notes', notesFile]);
}

// The stand-in for the Windows setup: only the silent flag, waits until the test lets it go,
// stops the running server, swaps the program and starts it again in the data folder.
function setupScript({ data, install }) {
  const q = (s) => `'${s.replace(/'/g, "'\\''")}'`;
  return `#!/bin/sh
[ "$1" = "/S" ] || exit 2
echo "$* $(pwd)" >> ${q(join(data, 'setup.log'))}
i=0; while [ ! -e ${q(join(data, 'go'))} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
pid=$(cat ${q(join(data, 'server.pid'))})
kill -TERM "$pid"
i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
cp ${q(newProgram)} ${q(join(install, 'orvex.new'))} && mv ${q(join(install, 'orvex.new'))} ${q(join(install, 'orvex'))}
cd ${q(data)}
${q(join(install, 'orvex'))} >> ${q(join(data, 'restarted.log'))} 2>&1 &
echo $! > ${q(join(data, 'server.pid'))}
`;
}

async function updatePage(page, base) {
  await page.goto(`${base}/admin/update`);
}

test('an administrator installs a signed update and the restarted server reports it', async () => {
  const pub = keygen('release.key');
  const dist = folder('chain', 'dist');
  const data = folder('chain', 'data');
  const install = folder('chain', 'install');
  const setup = join(folder('chain', 'dist', 'windows'), 'orvex-setup.exe');
  // Padded to the size of a real setup (12,897,485 bytes shows as "12,3 MB"), so the download
  // takes more than one piece.
  const script = setupScript({ data, install });
  const setupSize = 12897485;
  writeFileSync(setup, `${script}#${'x'.repeat(setupSize - Buffer.byteLength(script) - 2)}\n`, { mode: 0o755 });
  sign('release.key', setup, newVersion);
  copyFileSync(oldProgram, join(install, 'orvex'));
  chmodSync(join(install, 'orvex'), 0o755);

  // The distributing installation hands the release out, login box and "/download" included.
  const distributor = await startServer({ binary: oldProgram, env: { ORVEX_UPDATES_DIR: dist, ORVEX_CHAIN_RELEASE_KEY: pub } });
  // A fixed port: the server the setup starts again must be found where the page waits for it.
  const server = await startServer({
    binary: join(install, 'orvex'),
    dir: data,
    expectExit: true,
    port: await freePort(),
    env: {
      ORVEX_UPDATE_DISABLED: '',
      ORVEX_UPDATE_URL: `${distributor.base}/updates/windows/latest.json`,
      ORVEX_CHAIN_RELEASE_KEY: pub,
    },
  });
  writeFileSync(join(data, 'server.pid'), String(server.pid));
  try {
    const dl = await fetch(`${distributor.base}/download`, { redirect: 'manual' });
    assert.equal(dl.status, 302);
    assert.equal(dl.headers.get('location'), '/updates/windows/orvex-setup.exe');
    const { context: visitor, page: loginPage } = await newPage(browser);
    await loginPage.goto(`${distributor.base}/login`);
    assert.equal(await loginPage.textContent('.login-download-meta'), `Version ${newVersion} · 12,3\u00a0MB`);
    await visitor.close();

    const { context, page } = await newPage(browser);
    await login(page, server, 'admin', server.adminPassword);
    await updatePage(page, server.base);
    await page.waitForSelector('text=ist verfügbar');
    assert.equal(await page.textContent('.nav-badge'), 'neu', 'the administrators\' hint');
    assert.equal(await page.textContent('.update-box h2 >> nth=1'), `Version ${newVersion} ist verfügbar`);
    assert.match(await page.textContent('.update-notes'), /Aktualisierung mit einem Klick/);
    await screenshot(page, 'update-available');

    await Promise.all([
      page.waitForURL(/\/admin\/update$/),
      page.click(`text=Jetzt auf ${newVersion} aktualisieren`),
    ]);
    await page.waitForSelector('#update-progress:not([hidden])');
    assert.match(await page.textContent('#update-progress h2'), new RegExp(`Update auf ${newVersion.replace(/\./g, '\\.')} läuft`));
    await screenshot(page, 'update-running');
    writeFileSync(join(data, 'go'), '');

    await page.waitForURL(/\?ok=/, { timeout: 60000 });
    const flashes = await page.locator('.flash').allTextContents();
    assert.ok(flashes.includes(`ORVEX läuft jetzt mit Version ${newVersion}.`), flashes.join(' | '));
    assert.ok(flashes.some((f) => f.startsWith(`Update auf Version ${newVersion} wurde am `) && f.endsWith(' installiert.')), flashes.join(' | '));
    assert.equal(await page.textContent('.app-version'), `ORVEX ${newVersion}`);
    await screenshot(page, 'update-done');
    await context.close();

    // update-apply logged its three steps, the setup ran silently from the work folder.
    const log = readFileSync(join(data, 'update.log'), 'utf8');
    assert.equal(log.split('\r\n').filter(Boolean).length, 3, log);
    assert.doesNotMatch(log, /FEHLER/);
    assert.equal(readFileSync(join(data, 'setup.log'), 'utf8'), `/S ${join(install, 'update')}\n`);
    assert.ok(!existsSync(join(data, 'updates', 'pending.json')));
    const count = (action) => server.sql(`SELECT COUNT(*) FROM audit_log WHERE action = '${action}' AND entity = 'system';`).trim().split('\n').pop();
    await waitFor(() => count('update_installed') === '1', 'the audit entry');
    assert.equal(count('update_requested'), '1');
  } finally {
    const restarted = Number(readFileSync(join(data, 'server.pid'), 'utf8'));
    if (restarted && restarted !== server.pid) {
      try { process.kill(restarted, 'SIGTERM'); } catch { /* already gone */ }
    }
    await server.stop();
    await distributor.stop();
  }
});

test('refused releases leave nothing executed', async () => {
  const pub = keygen('refusal.key');
  keygen('other.key');
  const dist = folder('refusals', 'dist');
  const data = folder('refusals', 'data');
  const install = folder('refusals', 'install');
  const setup = join(folder('refusals', 'dist', 'windows'), 'orvex-setup.exe');
  const script = setupScript({ data, install });
  const distributor = await startServer({ binary: oldProgram, env: { ORVEX_UPDATES_DIR: dist, ORVEX_CHAIN_RELEASE_KEY: pub } });
  const server = await startServer({
    binary: oldProgram,
    dir: data,
    env: { ORVEX_UPDATE_DISABLED: '', ORVEX_UPDATE_URL: `${distributor.base}/updates/windows/latest.json`, ORVEX_CHAIN_RELEASE_KEY: pub },
  });
  const { context, page } = await newPage(browser);
  try {
    await login(page, server, 'admin', server.adminPassword);
    const size = Buffer.byteLength(script);
    const cases = [
      {
        name: 'a setup one byte longer',
        arrange: () => { writeFileSync(setup, script, { mode: 0o755 }); sign('refusal.key', setup, newVersion); appendFileSync(setup, 'x'); },
        install: true,
        error: `Download fehlgeschlagen: Größe stimmt nicht (${size + 1} statt ${size} Bytes)`,
      },
      {
        name: 'a flipped byte',
        arrange: () => { writeFileSync(setup, script, { mode: 0o755 }); sign('refusal.key', setup, newVersion); writeFileSync(setup, script.replace('#!/bin/sh', '#!/bin/sH')); },
        install: true,
        error: 'Download fehlgeschlagen: Prüfsumme stimmt nicht — Datei verworfen',
      },
      {
        name: 'a manifest signed with another key',
        arrange: () => { writeFileSync(setup, script, { mode: 0o755 }); sign('other.key', setup, newVersion); },
        error: 'Manifest abgelehnt: Signatur ist ungültig',
      },
      {
        name: 'a manifest over 64 KiB',
        // orvex-release refuses to write such a manifest, so a signed one is padded in front: an
        // installation reads only the first value within 64 KiB.
        arrange: () => {
          writeFileSync(setup, script, { mode: 0o755 });
          sign('refusal.key', setup, newVersion);
          const manifest = join(dirname(setup), 'latest.json');
          writeFileSync(manifest, ' '.repeat(70000) + readFileSync(manifest, 'utf8'));
        },
        error: /^Manifest unlesbar: /,
      },
      {
        name: 'an older version',
        arrange: () => { writeFileSync(setup, script, { mode: 0o755 }); sign('refusal.key', setup, '2000.1'); },
        info: 'ORVEX ist auf dem neuesten Stand.',
      },
    ];
    for (const c of cases) {
      c.arrange();
      await updatePage(page, server.base);
      await Promise.all([page.waitForURL(/\/admin\/update\?/), page.click('text=Nach Updates suchen')]);
      if (c.install) {
        await Promise.all([page.waitForURL(/\/admin\/update$/), page.click(`text=Jetzt auf ${newVersion} aktualisieren`)]);
        // The page script reloads once the installation has failed.
        await page.waitForSelector('.flash.update-pre', { timeout: 20000 });
        assert.equal(await page.textContent('.flash.update-pre'), c.error, c.name);
      } else if (c.error) {
        const text = await page.textContent('.flash-error');
        if (c.error instanceof RegExp) assert.match(text, c.error, c.name);
        else assert.equal(text, c.error, c.name);
      } else {
        assert.equal(await page.textContent('.flash-info'), c.info, c.name);
        assert.equal(await page.locator('text=aktualisieren').count(), 0, c.name);
      }
      assert.ok(!existsSync(join(data, 'setup.log')), `${c.name}: nothing ran`);
      assert.ok(!existsSync(join(data, 'updates', 'pending.json')), c.name);
      assert.ok(!existsSync(join(data, 'update.log')), `${c.name}: the update service was not started`);
    }
    await screenshot(page, 'update-refused');
  } finally {
    await context.close();
    await server.stop();
    await distributor.stop();
  }
});
