// A web page on any site can make a visitor's browser send an HTTP POST to
// the rotator port of a machine in the visitor's network, with rotctld
// commands as its body. The service must close such a connection at once and
// run nothing of it. The attacker's page is served over plain HTTP (an HTTPS
// page may not send requests to http:// at all); between the browser and the
// service a small relay shows that the request did reach the port and that
// the service closed it.
//   node cross_protocol_test.mjs --sim <kestrava-sim> --source <source dir>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';
import { angle, freePort, launchChromium, makeWorkDir, startSim, waitFor } from './harness.mjs';

const { values: args } = parseArgs({
  options: { sim: { type: 'string' }, source: { type: 'string' } },
});
for (const k of ['sim', 'source']) if (!args[k]) throw new Error(`--${k} missing`);

const require = createRequire(path.join(args.source, 'web', 'package.json'));
const { chromium } = require('playwright-core');

let browser, sim, dir, attacker, relay;
const seen = { connections: 0, toService: '', serviceClosed: 0 };

before(async () => {
  dir = makeWorkDir(args.source);
  const rotPort = await freePort();
  sim = await startSim(args.sim, dir, await freePort(), {}, ['-rotctld', `127.0.0.1:${rotPort}`]);

  // The relay: what the browser sends goes to the rotator port unchanged.
  relay = net.createServer((from) => {
    seen.connections++;
    const to = net.connect(rotPort, '127.0.0.1');
    from.on('data', (d) => {
      seen.toService += d.toString('latin1');
      to.write(d);
    });
    to.on('data', (d) => from.write(d));
    to.on('close', () => {
      seen.serviceClosed++;
      from.destroy();
    });
    from.on('close', () => to.destroy());
    from.on('error', () => {});
    to.on('error', () => {});
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const relayPort = relay.address().port;

  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Gewinnspiel</title><script>
      fetch('http://127.0.0.1:${relayPort}/', {
        method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
        body: 'P 100 0\\nM 16 0\\n',
      }).catch(() => {}).finally(() => { document.title = 'gesendet'; });
    </script>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));

  browser = await launchChromium(chromium, dir);
});

after(async () => {
  await browser?.close();
  attacker?.close();
  relay?.close();
  await sim?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a POST from a web page reaches the rotator port, is closed and moves nothing', async () => {
  const before = (await angle(sim.url)).angle;
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
  await waitFor(async () => (await page.title()) === 'gesendet', { what: 'the page to send' });
  await waitFor(() => seen.serviceClosed >= 1, { what: 'the service to close' });

  assert.ok(seen.connections >= 1);
  assert.match(seen.toService, /^POST \/ HTTP\/1\.1\r\n/);
  assert.match(seen.toService, /P 100 0/, 'the body reached the port');
  // Every connection the browser opened was closed by the service.
  assert.equal(seen.serviceClosed, seen.connections);

  await sleep(1500);
  const log = sim.log();
  assert.doesNotMatch(log, /Zielwinkel|Manuell|PWM-Loop/, log);
  assert.ok(Math.abs((await angle(sim.url)).angle - before) < 0.2, 'the mast stood still');
});
