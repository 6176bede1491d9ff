// Runs kestrava-sim on the simulated rig for the browser tests: a scratch
// working directory with certificate, calibration, the page and a power
// program (KESTRAVA_SIM_POWER) that records the arguments sudo would get.

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** GET on the service, ignoring its self-signed certificate. */
export function get(base, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const req = https.get(new URL(pathAndQuery, base), { rejectUnauthorized: false, timeout: 3000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

export async function angle(base) {
  const r = await get(base, '/angle');
  if (r.status !== 200 || !r.body) throw new Error(`/angle: ${r.status} ${r.body}`);
  return JSON.parse(r.body);
}

/** Polls fn until it returns a truthy value or the time is up. */
export async function waitFor(fn, { timeout = 15000, every = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(every);
  }
}

/**
 * Debian's chromium, headless and without the background traffic this
 * machine refuses, trusting the key of the certificate in the work directory
 * dir. A context's ignoreHTTPSErrors is not enough: a page with routed
 * requests has its new connections refused ("certificate unknown"), and only
 * got through on connections another page had opened.
 */
export async function launchChromium(chromium, dir) {
  const cert = new crypto.X509Certificate(fs.readFileSync(path.join(dir, 'server.crt')));
  const spki = crypto.createHash('sha256')
    .update(cert.publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`];
  // Chromium starts as root only without its sandbox.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

/** A scratch directory the simulator can run in. */
export function makeWorkDir(sourceDir, calibration = { min_voltage: 1, max_voltage: 3 }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrava-browser-'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=localhost',
    '-keyout', path.join(dir, 'server.key'), '-out', path.join(dir, 'server.crt'),
  ], { stdio: 'ignore' });
  fs.writeFileSync(path.join(dir, 'calibration.json'), JSON.stringify(calibration));
  fs.mkdirSync(path.join(dir, 'web'));
  fs.symlinkSync(path.join(sourceDir, 'web', 'static'), path.join(dir, 'web', 'static'));
  fs.mkdirSync(path.join(dir, 'bin'));
  const power = path.join(dir, 'bin', 'power');
  fs.writeFileSync(power, `#!/bin/sh\necho "$*" >> '${path.join(dir, 'power.log')}'\n`, { mode: 0o755 });
  return dir;
}

/**
 * Starts the simulator in dir on port (and extraArgs) and waits until it answers.
 * @returns {{url: string, log: () => string, stop: () => Promise<void>}}
 */
export async function startSim(simBin, dir, port, env = {}, extraArgs = []) {
  let log = '';
  const child = spawn(path.resolve(simBin), ['-addr', `127.0.0.1:${port}`, ...extraArgs], {
    cwd: dir,
    env: { ...process.env, KESTRAVA_SIM_POWER: path.join(dir, 'bin', 'power'), KESTRAVA_SIM_SPEED: '30', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let spawnError = null;
  child.once('error', (e) => (spawnError = e));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => (log += c));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = `https://127.0.0.1:${port}/`;
  try {
    await waitFor(
      async () => {
        if (spawnError) throw spawnError;
        if (child.exitCode !== null) throw new Error(`kestrava-sim ended: ${log}`);
        // With the login on, every endpoint answers 401 without a session.
        return (await get(url, '/version')).status === (extraArgs.includes('-users') ? 401 : 200);
      },
      { what: 'kestrava-sim to answer' },
    );
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return {
    url,
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000).then(() => child.kill('SIGKILL'))]);
    },
  };
}
