// Shared helpers of the browser tests: the real server on a free loopback port with a fresh
// database, Debian's chromium through playwright-core, login and screenshots.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, accessSync, constants } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../../deps/node_modules/playwright-core/index.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const artifactsDir = join(here, 'artifacts');

function serverBinary() {
  const bin = process.env.ORVEX_BINARY || join(here, '..', '..', 'build', 'orvex');
  if (!existsSync(bin)) throw new Error(`server binary not found: ${bin} (set ORVEX_BINARY)`);
  return bin;
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch { /* keep looking */ }
    }
  }
  return null;
}

export function chromiumPath() {
  const p = process.env.ORVEX_CHROMIUM || findOnPath(['chromium', 'chromium-browser']);
  if (!p) throw new Error('chromium not found (install it or set ORVEX_CHROMIUM)');
  return p;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(fn, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let lastErr;
  while (Date.now() < deadline) {
    try {
      if (await fn()) return;
    } catch (e) {
      lastErr = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${lastErr ? `: ${lastErr.message}` : ''}`);
}

// Starts the server with a new database in a temp folder. Resolves once the login page answers
// and the generated admin password has been read from the banner on standard output.
// Options: `binary` (default: the built server), `env` (added on top, an empty value switches a
// default off), `dir` (a working folder the caller owns and removes), `expectExit` (the server
// is meant to end by itself, e.g. stopped by an update's setup), `port` (0, the default: the
// server takes any free port and logs it, so no other process can take it first; a fixed port
// only where a restarted server must be found at the same address).
export async function startServer({
  binary = serverBinary(), env: extraEnv = {}, dir: givenDir, expectExit = false, port: givenPort = 0,
} = {}) {
  const dir = givenDir || mkdtempSync(join(tmpdir(), 'orvex-e2e-'));
  const dbPath = join(dir, 'orvex.db');
  const env = {
    ...process.env,
    ORVEX_ADDR: `127.0.0.1:${givenPort}`,
    ORVEX_DB: dbPath,
    ORVEX_UPDATE_DISABLED: 'true',
    ORVEX_BACKUP_DISABLED: 'true',
    ORVEX_BACKUP_DIR: join(dir, 'backups'),
    ...extraEnv,
  };
  const proc = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  let exited = null;
  let stopping = false;
  proc.on('exit', (code, signal) => {
    exited = code ?? signal;
    // A server that dies on its own is a finding of its own: show why.
    if (!stopping && !expectExit) console.error(`orvex exited unexpectedly (${exited})\nstderr: ${stderr}`);
  });

  // The port: the given one, or the one the server reports after it bound ":0".
  let port = givenPort;
  const portOf = () => {
    if (!port) port = Number(stderr.match(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Port (\d+)$/m)?.[1] ?? 0);
    return port;
  };
  try {
    await waitFor(async () => {
      if (exited !== null) throw new Error(`server exited with ${exited}: ${stderr}`);
      if (!portOf()) return false;
      const res = await fetch(`http://127.0.0.1:${port}/login`);
      return res.status === 200 && /Passwort: (\S+)/.test(stdout);
    }, 'the server');
  } catch (e) {
    proc.kill('SIGKILL');
    if (!givenDir) rmSync(dir, { recursive: true, force: true });
    throw new Error(`${e.message}\nstdout: ${stdout}\nstderr: ${stderr}`);
  }
  const adminPassword = stdout.match(/Passwort: (\S+)/)[1];
  const base = `http://127.0.0.1:${port}`;

  return {
    base,
    dir,
    dbPath,
    adminPassword,
    pid: proc.pid,
    exited: () => exited !== null,
    logs: () => ({ stdout, stderr }),
    // Runs SQL against the live database (WAL lets the server keep running).
    sql(statements) {
      return execFileSync('sqlite3', ['-bail', dbPath], { input: `PRAGMA busy_timeout=5000;\n${statements}\n` }).toString();
    },
    // The value of a one-value query: its last line (the busy_timeout pragma prints one first).
    sqlValue(query) {
      return this.sql(query).trim().split('\n').pop();
    },
    async stop() {
      stopping = true;
      if (exited === null) {
        const done = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 8000);
        await done;
        clearTimeout(timer);
      }
      if (!givenDir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A bcrypt hash (cost 4, made once with libxcrypt) of TEST_PASSWORD: lets tests put users into
// the database directly without a hashing tool. Only test databases ever contain it.
export const TEST_PASSWORD = 'Rollen-Test-42';
const TEST_PASSWORD_HASH = '$2b$04$xXxIhab3VRSjpldsCI0wkeRqDGkM9Y1S/rktluBV5FhCoqUlTblOi';

function sqlText(s) {
  return `'${String(s).replace(/'/g, "''")}'`;
}

// Creates a role with the given permission keys and a user with that role and TEST_PASSWORD.
export function createRoleAndUser(server, { role, permissions, username }) {
  const perms = permissions
    .map((p) => `INSERT INTO role_permissions (role_name, permission) VALUES (${sqlText(role)}, ${sqlText(p)});`)
    .join('\n');
  server.sql(`BEGIN;
INSERT INTO roles (name, is_system) VALUES (${sqlText(role)}, 0);
${perms}
INSERT INTO users (username, password_hash, role) VALUES (${sqlText(username)}, ${sqlText(TEST_PASSWORD_HASH)}, ${sqlText(role)});
COMMIT;`);
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh browser context (own cookies and storage) with one page at desktop size.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  return { context, page: await context.newPage() };
}

// A fresh context `width` pixels wide (a phone's height below 768 px) that carries the login
// `state` from loginState.
export async function pageAt(browser, width, state) {
  const context = await browser.newContext({ viewport: { width, height: width < 768 ? 844 : 900 }, storageState: state });
  return { context, page: await context.newPage() };
}

// Logs `username` in once and returns the cookies and storage, so a file's tests open pages
// logged in without spending a login of the limiter's five a minute on each.
export async function loginState(browser, server, username, password) {
  const context = await browser.newContext();
  try {
    await login(await context.newPage(), server, username, password);
  } catch (e) {
    throw new Error(`${e.message}\n${JSON.stringify(server.logs())}`);
  }
  const state = await context.storageState();
  await context.close();
  return state;
}

// Logs in through the login form and waits for the page after the redirect.
export async function login(page, server, username, password) {
  await page.goto(`${server.base}/login`);
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname !== '/login'),
    page.click('button[type="submit"]'),
  ]);
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}
