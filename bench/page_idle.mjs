// What open pages cost while the mast stands: the requests one idle page
// sends per second, the converter's conversions per second with one and
// with ten pages open, the bytes of a first and of a repeated load, and how
// long a listener of the event stream that reads nothing is kept.
//
//   node bench/page_idle.mjs [path/to/kestrava-sim]   (default: build/kestrava-sim)
// Environment: DURATION (seconds per phase, default 20).
// Needs web/node_modules (scripts/setup) and Debian's chromium.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0'; // the scratch certificate
import { freePort, makeWorkDir, startSim } from '../tests/browser/harness.mjs';

const here = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const simBin = path.resolve(process.argv[2] || path.join(here, 'build', 'kestrava-sim'));
const duration = Number(process.env.DURATION || 20);
const require = createRequire(path.join(here, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const dir = makeWorkDir(here);
const conversionsFile = path.join(dir, 'conversions');
const port = await freePort();
// Ten browsers from one address would meet the per-client limit (12
// connections) that ten phones do not.
const sim = await startSim(simBin, dir, port, { KESTRAVA_SIM_CONVERSIONS: conversionsFile, KESTRAVA_SIM_PER_CLIENT: '256' });
const conversions = () => (fs.existsSync(conversionsFile) ? fs.readFileSync(conversionsFile, 'utf8').split('\n').length - 1 : 0);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});

async function perSecond(fn) {
  const c0 = conversions();
  const t0 = Date.now();
  const n0 = fn();
  await sleep(duration * 1000);
  const secs = (Date.now() - t0) / 1000;
  return { conv: (conversions() - c0) / secs, count: (fn() - n0) / secs };
}

try {
  const ctx = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'de-DE' });

  // Bytes: what the network carried for a first load and for a reload.
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  await page.goto(sim.url, { waitUntil: 'networkidle' });
  const first = bytes;
  bytes = 0;
  await page.reload({ waitUntil: 'networkidle' });
  const repeat = bytes;
  console.log(`load: first ${(first / 1024).toFixed(1)} KiB, repeat ${(repeat / 1024).toFixed(1)} KiB (event stream not counted until it ends)`);

  // One idle page: every request it starts, the event stream's one included.
  let requests = 0;
  const urls = new Map();
  page.on('request', (r) => {
    requests += 1;
    const u = new URL(r.url()).pathname;
    urls.set(u, (urls.get(u) || 0) + 1);
  });
  const one = await perSecond(() => requests);
  console.log(`one idle page: ${one.count.toFixed(2)} requests/s (${[...urls].map(([u, n]) => `${u} ${n}`).join(', ') || 'none'}), ${one.conv.toFixed(1)} conversions/s`);

  // Ten idle pages.
  // Each on a browser of its own, as ten operators' phones: one browser
  // keeps at most six connections to a host.
  const pages = [];
  for (let i = 0; i < 9; i++) {
    const c = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'de-DE' });
    const p = await c.newPage();
    await p.goto(sim.url, { waitUntil: 'load' });
    pages.push(p);
  }
  const ten = await perSecond(() => 0);
  console.log(`ten idle pages: ${ten.conv.toFixed(1)} conversions/s`);
  for (const p of [page, ...pages]) await p.close();

  // A listener that reads nothing while the mast turns (ten events a
  // second): how long until the service lets it go.
  const turn = setInterval(() => {
    const goal = Date.now() % 20000 < 10000 ? 350 : 10;
    fetch(`${sim.url}settarget?angle=${goal}`).catch(() => {});
  }, 2000);
  const sock = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
  await new Promise((resolve) => sock.once('secureConnect', resolve));
  sock.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
  sock.pause();
  const t0 = Date.now();
  const closed = await Promise.race([
    new Promise((resolve) => sock.once('close', () => resolve(true))),
    sleep(120000).then(() => false),
  ]);
  clearInterval(turn);
  console.log(`silent listener: ${closed ? `dropped after ${((Date.now() - t0) / 1000).toFixed(0)} s` : 'still held after 120 s'}`);
  sock.destroy();
} finally {
  await browser.close();
  await sim.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
