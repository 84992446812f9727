// The stock pages in the browser: headless Chromium (through playwright-core, as the browser
// tests drive it) loads /account, /vehicles and /pinnwand of a logged-in administrator on
// generated stocks and reads each load's navigation timing. Per page and stock, medians of
// LOADS loads: bytes on the wire (transferSize: header and body as sent, compressed when the
// server compressed), the body before and after decoding, bytes per row (list) or per vehicle
// (pinboard) of both, time to first contentful paint and to DOMContentLoaded, and both times as
// a ratio to /account in the same run. Then, at each stock, one scroll of each page to its end
// and the tab's JavaScript heap after it.
//
//   node bench/browser_bench.mjs [BUILD=build] [SIZES="1000 10000 50000"] [LOADS=5] [OUT=file.md]
//
// BUILD is the build folder (relative to the repository unless absolute) with orvex and
// bench/orvex-gen. ORVEX_BINARY, when set, names another server binary (the generator still
// comes from BUILD), so two builds can be compared on the same stocks.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, login } from '../tests/e2e/lib.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const settings = Object.fromEntries(process.argv.slice(2).map((a) => {
  const at = a.indexOf('=');
  if (at < 0) throw new Error(`Aufruf: node bench/browser_bench.mjs [BUILD=…] [SIZES=…] [LOADS=…] [OUT=…], nicht ${a}`);
  return [a.slice(0, at), a.slice(at + 1)];
}));
const build = settings.BUILD || process.env.BUILD || 'build';
const B = isAbsolute(build) ? build : join(root, build);
const sizes = (settings.SIZES || process.env.SIZES || '1000 10000 50000').trim().split(/\s+/).map(Number);
const loads = Number(settings.LOADS || process.env.LOADS || 5);
const out = settings.OUT || process.env.OUT || join(B, 'bench-browser.md');
const binary = process.env.ORVEX_BINARY || join(B, 'orvex');
const PAGES = ['account', 'vehicles', 'pinnwand'];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// One load of `path`: navigation timing, the paint entry and the page's own count of rows.
async function loadOnce(page, url) {
  await page.goto(url, { waitUntil: 'load', timeout: 600000 });
  return page.evaluate(async () => {
    // A short page can reach "load" before its first paint is recorded: wait for the entry.
    const fcp = await new Promise((resolve) => {
      const found = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      if (found()) return resolve(found());
      new PerformanceObserver(() => { if (found()) resolve(found()); }).observe({ type: 'paint', buffered: true });
      setTimeout(() => resolve(found()), 5000);
    });
    const nav = performance.getEntriesByType('navigation')[0];
    return {
      wire: nav.transferSize,
      encoded: nav.encodedBodySize,
      decoded: nav.decodedBodySize,
      ttfb: nav.responseStart,
      responseEnd: nav.responseEnd,
      fcp: fcp ? fcp.startTime : NaN,
      dcl: nav.domContentLoadedEventEnd,
      rows: document.querySelectorAll('tr.vehicle-row').length,
      pins: document.querySelectorAll('.pinnwand-board .pin').length,
    };
  });
}

// Scrolls the page to its end in window-sized steps and reads the heap afterwards.
async function scrollThrough(page, url) {
  await page.goto(url, { waitUntil: 'load', timeout: 600000 });
  const started = Date.now();
  await page.evaluate(async () => {
    const step = window.innerHeight;
    for (let y = 0; y < document.documentElement.scrollHeight; y += step * 20) {
      window.scrollTo(0, y);
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    window.scrollTo(0, document.documentElement.scrollHeight);
    await new Promise((r) => requestAnimationFrame(() => r()));
  });
  const ms = Date.now() - started;
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : NaN));
  return { ms, heapMiB: heap / 1048576 };
}

const lines = [];
const say = (s) => { lines.push(s); console.log(s); };
// How quiet the machine was: the load average as the run starts and ends (the run itself adds
// about one), and the cores the run may use (taskset).
const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');
let cores = '';
try { cores = execFileSync('taskset', ['-cp', String(process.pid)]).toString().trim().split(': ').pop(); } catch { cores = '?'; }
say(`Server: ${binary}; ${loads} loads per figure, medians; ${new Date().toISOString()}; cores ${cores}; load average ${load()}`);
say('');
say('| vehicles | page | wire KB | body KB | wire B/row | body B/row | FCP ms | DCL ms | FCP × /account | DCL × /account | scroll to end ms | JS heap MiB |');
say('|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');

for (const n of sizes) {
  const dir = mkdtempSync(join(tmpdir(), 'orvex-browser-bench-'));
  let server;
  let browser;
  try {
    execFileSync(join(B, 'bench', 'orvex-gen'), ['--db', join(dir, 'orvex.db'), '--vehicles', String(n)]);
    server = await startServer({ binary, dir });
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await login(page, server, 'admin', server.adminPassword);
    const fig = {};
    for (const name of PAGES) {
      const url = `${server.base}/${name}`;
      await loadOnce(page, url);  // warms the server's caches and the browser's static files
      const runs = [];
      for (let i = 0; i < loads; i++) runs.push(await loadOnce(page, url));
      const pick = (k) => median(runs.map((r) => r[k]));
      fig[name] = {
        wire: pick('wire'), decoded: pick('decoded'), fcp: pick('fcp'), dcl: pick('dcl'),
        count: name === 'vehicles' ? runs[0].rows : name === 'pinnwand' ? runs[0].pins : 0,
        scroll: name === 'account' ? null : await scrollThrough(page, url),
      };
    }
    for (const name of PAGES) {
      const f = fig[name];
      const per = (bytes) => (f.count ? (bytes / f.count).toFixed(0) : '–');
      say(`| ${n.toLocaleString('en')} | /${name} | ${(f.wire / 1024).toFixed(0)} | ${(f.decoded / 1024).toFixed(0)} | ${per(f.wire)} | ${per(f.decoded)} | ${f.fcp.toFixed(0)} | ${f.dcl.toFixed(0)} | ${name === 'account' ? '1' : (f.fcp / fig.account.fcp).toFixed(1)} | ${name === 'account' ? '1' : (f.dcl / fig.account.dcl).toFixed(1)} | ${f.scroll ? f.scroll.ms : '–'} | ${f.scroll ? f.scroll.heapMiB.toFixed(0) : '–'} |`);
    }
    await context.close();
  } finally {
    await browser?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}
say('');
say(`Load average at the end: ${load()}`);
writeFileSync(out, `${lines.join('\n')}\n`);
console.log(`\n→ ${out}`);
