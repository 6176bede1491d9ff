// The browser page against kestrava-sim, driven through Debian's chromium.
//   node page_test.mjs --sim <kestrava-sim> --source <source dir> --out <dir for screenshots>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';
import { angle, freePort, get, makeWorkDir, startSim, waitFor } from './harness.mjs';

const { values: args } = parseArgs({
  options: { sim: { type: 'string' }, source: { type: 'string' }, out: { type: 'string' } },
});
for (const k of ['sim', 'source', 'out']) if (!args[k]) throw new Error(`--${k} missing`);

const require = createRequire(path.join(args.source, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 390, height: 844 };
const wrap360 = (a) => ((a % 360) + 360) % 360;
const bearingGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

let browser, context, page, sim, dir, port;
const scriptErrors = [];
const consoleErrors = [];

async function newPage(ctx) {
  const p = await ctx.newPage();
  p.on('pageerror', (e) => scriptErrors.push(e.message));
  p.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  return p;
}

before(async () => {
  const vendor = path.join(args.source, 'web', 'static', 'vendor', 'd3-geo.mjs');
  if (!fs.existsSync(vendor)) throw new Error(`${vendor} missing: run scripts/setup`);
  dir = makeWorkDir(args.source);
  port = await freePort();
  sim = await startSim(args.sim, dir, port);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: DESKTOP, colorScheme: 'light' });
  page = await newPage(context);
});

after(async () => {
  await browser?.close();
  await sim?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const text = (sel) => page.locator(sel).textContent();
const shownHeading = async () => parseFloat(await text('#heading'));
const needleRotation = async () =>
  parseFloat((await page.locator('#needle').getAttribute('transform')).match(/rotate\(([-\d.]+)/)[1]);

/**
 * Waits until the mast has stopped and returns its angle. A second of
 * standstill: a move that turns back stands still only for a moment.
 */
async function resting() {
  return waitFor(
    async () => {
      const seen = [];
      for (let i = 0; i < 4; i++) {
        if (i) await sleep(350);
        seen.push((await angle(sim.url)).angle);
      }
      return Math.max(...seen) - Math.min(...seen) < 0.2 && { angle: seen[3] };
    },
    { timeout: 30000, what: 'the mast to stop' },
  ).then((r) => r.angle);
}

async function waitMoved(from, sign, by = 5) {
  await waitFor(async () => sign * ((await angle(sim.url)).angle - from) > by, { what: `a move of ${sign * by}°` });
}

test('the page loads without console errors and shows the heading that /angle reports', async () => {
  await page.goto(sim.url);
  await waitFor(async () => (await text('#heading')) !== '–', { what: 'a heading' });
  await sleep(1500);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(scriptErrors, []);

  const reported = (await angle(sim.url)).angle;
  assert.ok(Math.abs((await shownHeading()) - reported) < 0.2, `${await text('#heading')} vs ${reported}`);
  assert.ok(Math.abs((await needleRotation()) - reported) < 0.2);
  assert.match(await text('#version'), / vom /);
  assert.equal(await page.locator('#link').getAttribute('data-state'), 'online');
});

test('a click on the east side of the dial sets a target near 90° and the needle arrives there', async () => {
  const box = await page.locator('#dial').boundingBox();
  // The ring has radius 120 in a viewBox 320 wide.
  await page.mouse.click(box.x + box.width * (0.5 + 100 / 320), box.y + box.height / 2);
  await waitFor(async () => Math.abs((await angle(sim.url)).target - 90) < 1, { what: 'target 90' });
  await waitFor(async () => Math.abs((await angle(sim.url)).angle - 90) < 2, { timeout: 20000, what: 'mast at 90°' });
  await waitFor(
    async () => Math.abs((await shownHeading()) - 90) < 2.5 && Math.abs((await needleRotation()) - 90) < 2.5,
    { what: 'the needle at 90°' },
  );
  assert.match(await text('#target'), /^90\.0°/);
});

test('manual motion runs while held and stops on release', async (t) => {
  const pressRight = async () => {
    await page.locator('#right').hover();
    await page.mouse.down();
  };
  const leave = async () => {
    await page.mouse.move(5, 5);
    await page.mouse.up();
  };
  const key = (k) => ({ press: () => page.keyboard.down(k), release: () => page.keyboard.up(k) });
  const cases = [
    { name: 'right button, released', sign: 1, press: pressRight, release: () => page.mouse.up() },
    { name: 'right button, pointer leaves it', sign: 1, press: pressRight, release: leave },
    { name: 'left arrow key', sign: -1, ...key('ArrowLeft') },
    { name: 'right arrow key', sign: 1, ...key('ArrowRight') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const start = await resting();
      await c.press();
      await waitMoved(start, c.sign);
      assert.equal(await page.locator(c.sign > 0 ? '#right' : '#left').getAttribute('class'), 'hold active');
      await c.release();
      const end = await resting();
      // Released at once after 5°: a mast that went on would be far beyond.
      assert.ok(c.sign * (end - start) > 5 && c.sign * (end - start) < 40, `${start} -> ${end}`);
    });
  }
});

test('a held button repeats its dead-man request; when the repeats no longer get through the mast stops', async () => {
  const manual = [];
  const seen = (req) => req.url().includes('/manual?') && manual.push(new URL(req.url()).searchParams);
  page.on('request', seen);
  const start = await resting();
  await page.locator('#right').hover();
  await page.mouse.down();
  await sleep(2000);
  const at2s = (await angle(sim.url)).angle;
  await sleep(500);
  // Still moving well past the service's one second: the repeats keep it going.
  assert.ok((await angle(sim.url)).angle > at2s + 1, `${at2s}`);
  assert.ok(manual.length >= 6, `${manual.length} requests`);
  for (const q of manual) assert.deepEqual([q.get('dir'), q.get('hold')], ['right', '1']);

  // The phone loses its network with the button still held.
  await page.route('**/manual?*', (route) => route.abort());
  const end = await resting();
  assert.equal(await page.locator('#right').getAttribute('class'), 'hold active'); // still held
  await page.unroute('**/manual?*');
  await page.mouse.up();
  page.off('request', seen);
  // About 2.5 s at full speed, then one second and the ramp: far from the end limit.
  assert.ok(end - start > 40 && end - start < 180, `${start} -> ${end}`);
});

test('stop ends a move under way', async (t) => {
  const cases = [
    { name: 'stop button', stop: () => page.locator('#stop').click() },
    { name: 'space bar', stop: () => page.keyboard.press(' ') },
    { name: 'escape key', stop: () => page.keyboard.press('Escape') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const start = await resting();
      const goal = start < 180 ? 330 : 30;
      await page.locator('#target-input').fill(String(goal));
      await page.locator('#target-input').press('Enter');
      await waitMoved(start, Math.sign(goal - start), 10);
      await page.evaluate(() => document.activeElement.blur());
      await c.stop();
      const end = await resting();
      const status = await angle(sim.url);
      // Stop stores the angle of that moment as the target; the mast may
      // coast on during the soft stop, but never reaches the old goal.
      assert.ok(Math.abs(end - goal) > 30, `stopped at ${end}, goal ${goal}`);
      assert.ok(Math.abs(status.target - goal) > 30, `target ${status.target}, goal ${goal}`);
    });
  }
});

test('the target field refuses angles outside the mechanical range', async () => {
  const before = (await angle(sim.url)).target;
  await page.locator('#target-input').fill('500');
  await page.locator('#target-input').press('Enter');
  await waitFor(async () => /Drehbereich/.test(await text('#target-msg')), { what: 'range message' });
  assert.equal((await angle(sim.url)).target, before);
});

test('the locator form shows bearing and distance, draws the path and keeps the own locator', async () => {
  await page.locator('#loc-own').fill('JJ00AA');
  await page.locator('#loc-remote').fill('KJ00AA');
  await page.getByRole('button', { name: 'Ausrichten' }).click();
  await waitFor(async () => (await text('#loc-bearing')) === '90.0°', { what: 'the bearing' });
  assert.equal(await text('#loc-dist'), '2223.9 km');
  for (const layer of ['#map-path', '#map-station', '#map-land', '#map-beam', '#map-target']) {
    assert.ok(((await page.locator(layer).getAttribute('d')) || '').length > 10, `${layer} drawn`);
  }
  assert.equal(await text('#map-label'), 'KJ00AA');
  await waitFor(async () => Math.abs((await angle(sim.url)).angle - 90) < 2, { timeout: 30000, what: 'mast at 90°' });

  // Long path: the opposite bearing, on the turn nearest to the mast.
  await page.locator('#long-path').click();
  await waitFor(async () => wrap360((await angle(sim.url)).target) === 270, { what: 'long-path target' });
  await page.locator('#stop').click();
  await resting();

  await page.reload();
  assert.equal(await page.locator('#loc-own').inputValue(), 'JJ00AA');
});

test('locator errors are shown beside the field', async (t) => {
  const server = await get(sim.url, '/locator?from=JJ00AA&to=KJ0');
  assert.equal(server.status, 400);
  const cases = [
    // Too short: the service's own reply.
    { to: 'KJ0', want: server.body.trim() },
    // Six characters out of range, which the service would accept.
    { to: 'ZZ00AA', want: 'Ungültiger Locator: ZZ00AA (Beispiel: JO31HK)' },
  ];
  for (const c of cases) {
    await t.test(c.to, async () => {
      await page.locator('#loc-msg').evaluate((e) => (e.textContent = ''));
      await page.locator('#loc-remote').fill(c.to);
      await page.locator('#loc-remote').press('Enter');
      await waitFor(async () => (await text('#loc-msg')) === c.want, { what: c.want });
      assert.equal(await page.locator('#loc-msg').getAttribute('class'), 'msg error');
    });
  }
});

test('presets are kept in the browser and set their bearing as the target', async () => {
  await page.locator('#preset-name').fill('EU');
  await page.locator('#preset-angle').fill('45');
  await page.locator('#preset-angle').press('Enter');
  await page.reload();
  await page.getByRole('button', { name: 'EU 45°' }).click();
  await waitFor(async () => wrap360((await angle(sim.url)).target) === 45, { what: 'target 45' });
  await page.locator('#stop').click();
  await page.getByRole('button', { name: 'EU löschen' }).click();
  await page.reload();
  assert.equal(await page.getByRole('button', { name: 'EU 45°' }).count(), 0);
  await resting();
});

test('screenshots on a desktop and on a phone; the stop button stays in view', async () => {
  await page.locator('#loc-remote').fill('PM95VQ');
  await page.locator('#loc-remote').press('Enter');
  await waitFor(async () => (await text('#map-label')) === 'PM95VQ', { what: 'the map' });
  await page.locator('#stop').click();
  await page.screenshot({ path: path.join(args.out, 'page-desktop.png'), fullPage: true });

  const phone = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: PHONE, deviceScaleFactor: 2, isMobile: true, hasTouch: true, colorScheme: 'dark',
  });
  try {
    const p = await newPage(phone);
    await p.goto(sim.url);
    await p.locator('#loc-own').fill('JO31HK');
    await p.locator('#loc-remote').fill('FN20XR');
    await p.locator('#loc-remote').press('Enter');
    await waitFor(async () => (await p.locator('#map-label').textContent()) === 'FN20XR', { what: 'the phone map' });
    await p.locator('#stop').tap();
    for (const y of [0, 100000]) {
      await p.evaluate((top) => window.scrollTo(0, top), y);
      const b = await p.locator('#stop').boundingBox();
      assert.ok(b.y >= 0 && b.y + b.height <= PHONE.height, `stop button in view at scroll ${y}`);
    }
    await p.screenshot({ path: path.join(args.out, 'page-phone.png'), fullPage: true });
  } finally {
    await phone.close();
  }
  await resting();
});

test('a page of another site cannot move the mast or frame the page; its link opens a working page', async () => {
  await resting();
  const { target } = await angle(sim.url);
  const logFrom = sim.log().length;
  const forged = 271.3;
  const set = `${sim.url}settarget?angle=${forged}`;
  // Another site, served by the browser itself: an image, scripts, a frame,
  // a form and a link, all aimed at the rotator.
  const other = await context.newPage();
  await other.route('https://elsewhere.example/**', (route) =>
    route.fulfill({
      contentType: 'text/html',
      body: `<!doctype html><title>elsewhere</title>
        <img src="${set}">
        <script>
          fetch('${set}', { mode: 'no-cors' }).catch(() => {});
          fetch('${sim.url}shutdown?action=reboot', { mode: 'no-cors' }).catch(() => {});
        </script>
        <iframe src="${sim.url}" width="400" height="300"></iframe>
        <form id="form" method="post" action="${set}"></form>
        <a id="to-rotator" href="${sim.url}">Rotator</a>`,
    }),
  );
  await other.goto('https://elsewhere.example/');
  await sleep(2000);
  const framed = other.frames().find((f) => f !== other.mainFrame());
  assert.ok(framed, 'the frame exists');
  assert.equal(await framed.locator('#heading').count(), 0, 'the page shows in no frame');

  // A form sent from there is a navigation to the endpoint: refused too.
  await Promise.all([other.waitForNavigation(), other.evaluate(() => document.getElementById('form').submit())]);
  assert.match(await other.content(), /Fremde Herkunft/);
  assert.equal((await angle(sim.url)).target, target);
  const logged = sim.log().slice(logFrom);
  assert.ok(!logged.includes(`Zielwinkel: ${forged.toFixed(1)}`), logged);
  assert.ok(!logged.includes('Shutdown'), logged);

  // The link opens the page, and the page works: it shows the heading and
  // its target field moves the mast.
  await other.goto('https://elsewhere.example/');
  await Promise.all([other.waitForNavigation({ url: sim.url }), other.locator('#to-rotator').click()]);
  await waitFor(async () => (await other.locator('#heading').textContent()) !== '–', { what: 'a heading' });
  const goal = Math.round(wrap360(target + 40));
  await other.locator('#target-input').fill(String(goal));
  await other.locator('#target-input').press('Enter');
  await waitFor(async () => Math.abs((await angle(sim.url)).target - goal) < 0.01, { what: `target ${goal}` });
  await other.locator('#stop').click();
  await resting();
  await other.close();
});

test('calibration asks first, stores the voltage and equal points ask for recalibration', async () => {
  const calls = [];
  page.on('request', (r) => r.url().includes('/calibrate') && calls.push(new URL(r.url()).search));
  await page.locator('summary').click();

  await page.locator('#cal-min').click();
  assert.ok(await page.locator('#confirm').isVisible());
  assert.match(await text('#confirm-text'), /Minimum/);
  await page.getByRole('button', { name: 'Abbrechen' }).click();
  await sleep(300);
  assert.deepEqual(calls, []);

  const { voltage } = await angle(sim.url);
  await page.locator('#cal-min').click();
  await page.locator('#confirm-yes').click();
  await waitFor(async () => /^Minimum gespeichert/.test(await text('#cal-msg')), { what: 'stored minimum' });
  assert.equal(await text('#cal-msg'), `Minimum gespeichert: ${voltage.toFixed(3)} V`);
  const file = JSON.parse(fs.readFileSync(path.join(dir, 'calibration.json'), 'utf8'));
  assert.ok(Math.abs(file.min_voltage - voltage) < 1e-3);

  // The same voltage as maximum: the service has no finite angle any more.
  await page.locator('#cal-max').click();
  await page.locator('#confirm-yes').click();
  await waitFor(async () => /kalibrieren/.test(await text('#banner')), { what: 'the recalibration hint' });
  assert.deepEqual(calls, ['?type=min', '?type=max']);
  assert.equal(await page.locator('#banner').isVisible(), true);
});

test('shutdown and reboot ask first and then call the service', async (t) => {
  const powerLog = path.join(dir, 'power.log');
  const cases = [
    { button: '#power-off', msg: 'Wird in 2 s heruntergefahren …', command: 'shutdown -h now' },
    { button: '#power-reboot', msg: 'Startet in 2 s neu …', command: 'reboot' },
  ];
  for (const c of cases) {
    await t.test(c.command, async () => {
      const calls = [];
      const track = (r) => r.url().includes('/shutdown') && calls.push(r.url());
      page.on('request', track);
      await page.locator(c.button).click();
      await page.getByRole('button', { name: 'Abbrechen' }).click();
      await page.locator(c.button).click();
      await page.locator('#confirm-yes').click();
      await waitFor(async () => (await text('#power-msg')) === c.msg, { what: c.msg });
      page.off('request', track);
      assert.equal(calls.length, 1);
      await waitFor(() => fs.existsSync(powerLog) && fs.readFileSync(powerLog, 'utf8').includes(c.command), {
        timeout: 6000,
        what: `sudo ${c.command}`,
      });
    });
  }
  assert.deepEqual(fs.readFileSync(powerLog, 'utf8').trim().split('\n'), ['shutdown -h now', 'reboot']);
});

test('a lost connection shows and recovers; a failing sensor shows its text in the banner', async () => {
  await sim.stop();
  const link = () => page.locator('#link').getAttribute('data-state');
  await waitFor(async () => (await link()) === 'offline', { what: 'offline' });
  assert.match(await text('#banner'), /Verbindung/);

  fs.writeFileSync(path.join(dir, 'calibration.json'), JSON.stringify({ min_voltage: 1, max_voltage: 3 }));
  // Start-up takes two conversions; the page then gets a few good readings.
  sim = await startSim(args.sim, dir, port, { KESTRAVA_SIM_I2C: 'fail-after:10' });
  await waitFor(async () => (await link()) === 'online', { what: 'online' });
  const failed = await waitFor(async () => {
    const r = await get(sim.url, '/angle');
    return r.status === 500 && r.body.trim();
  }, { what: 'the sensor to fail' });
  await waitFor(async () => (await text('#banner')).includes(failed), { what: 'the sensor banner' });
  assert.equal(await page.locator('#banner').isVisible(), true);
});

test('no script errors during the whole run', () => {
  assert.deepEqual(scriptErrors, []);
});
