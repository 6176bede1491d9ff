// The browser page against kestrava-sim, driven through Debian's chromium.
//   node page_test.mjs --sim <kestrava-sim> --source <source dir> --out <dir for screenshots>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';
import { angle, freePort, get, launchChromium, makeWorkDir, startSim, waitFor } from './harness.mjs';

const { values: args } = parseArgs({
  options: { sim: { type: 'string' }, source: { type: 'string' }, out: { type: 'string' } },
});
for (const k of ['sim', 'source', 'out']) if (!args[k]) throw new Error(`--${k} missing`);

const require = createRequire(path.join(args.source, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const DESKTOP = { width: 1280, height: 900 };
const LAPTOPS = [{ width: 1280, height: 720 }, { width: 1366, height: 768 }];
const PHONE = { width: 390, height: 844 };
const wrap360 = (a) => ((a % 360) + 360) % 360;
const bearingGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

let browser, context, page, sim, dir, port, rotPort;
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
  rotPort = await freePort();
  sim = await startSim(args.sim, dir, port, {}, ['-rotctld', `127.0.0.1:${rotPort}`, '-park', '20']);
  browser = await launchChromium(chromium, dir);
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: DESKTOP, colorScheme: 'light', locale: 'de-DE' });
  page = await newPage(context);
});

after(async () => {
  await browser?.close();
  await sim?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const text = (sel) => page.locator(sel).textContent();
// Numbers as the German page shows them: a decimal comma and a true minus.
const germanNumber = (s) => parseFloat(s.replace(',', '.').replace('−', '-'));
const shownHeading = async () => germanNumber(await text('#heading'));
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
  assert.ok(Math.abs((await shownHeading()) - wrap360(reported)) < 0.2, `${await text('#heading')} vs ${reported}`);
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
  await waitFor(async () => (await text('#state')) === 'am Ziel', { what: 'am Ziel' });
  assert.match(await text('#target'), /^90,0°/);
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
      const stops = [];
      const seen = (req) => req.url().includes('/rotate?dir=stop') && stops.push(req.url());
      page.on('request', seen);
      await c.press();
      await waitMoved(start, c.sign);
      assert.equal(await page.locator(c.sign > 0 ? '#right' : '#left').getAttribute('class'), 'hold active');
      assert.deepEqual(stops, []);
      await c.release();
      // The release sends STOP; the mast does not wait for the dead-man's end.
      await waitFor(async () => stops.length === 1, { what: 'STOP on release' });
      const end = await resting();
      page.off('request', seen);
      // Released after 5° and stopped softly: about 30° at 30°/s. The bound
      // leaves room for a loaded machine that passes the release on late;
      // the STOP request above is what shows the release stopped it.
      assert.ok(c.sign * (end - start) > 5 && c.sign * (end - start) < 55, `${start} -> ${end}`);
      assert.deepEqual(stops.length, 1);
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
    { name: 'escape key', stop: () => page.keyboard.press('Escape') },
    {
      name: 'stop button while a confirmation is open',
      stop: async () => {
        await page.locator('summary').click();
        await page.locator('#cal-min').click();
        assert.ok(await page.locator('#confirm').isVisible());
        await page.locator('#stop').click();
        await waitFor(async () => !(await page.locator('#confirm').isVisible()), { what: 'the dialog to close' });
        await page.locator('summary').click();
      },
    },
    {
      name: 'escape key while a confirmation is open',
      stop: async () => {
        await page.locator('summary').click();
        await page.locator('#power-off').click();
        await page.keyboard.press('Escape');
        await page.locator('summary').click();
      },
    },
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
      // The page says so, shows no target any more and no old message.
      await waitFor(async () => (await text('#state')) === 'gestoppt', { what: 'gestoppt' });
      assert.equal(await text('#target'), '–');
      assert.equal(await text('#target-msg'), '');
      assert.equal(await page.locator('#dial .target-line').evaluate((e) => e.style.display), 'none');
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
  await waitFor(async () => (await text('#loc-bearing')) === '90,0°', { what: 'the bearing' });
  assert.equal(await text('#loc-dist'), '2223,9 km');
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
    // The message names the field to correct.
    { to: 'KJ0', want: 'Ungültiger Locator (Gegenstation): KJ0 (Beispiel: JO31HK)' },
    { to: 'ZZ00AA', want: 'Ungültiger Locator (Gegenstation): ZZ00AA (Beispiel: JO31HK)' },
    { own: 'JO3', to: 'KJ00AA', want: 'Ungültiger Locator (Eigener): JO3 (Beispiel: JO31HK)' },
    // No bearing from a place to itself: the service's text, nothing moves.
    { own: 'JO31HK', to: 'JO31HK', want: 'Gleicher Standort – keine Richtung berechenbar' },
  ];
  for (const c of cases) {
    await t.test(c.to, async () => {
      await page.locator('#loc-msg').evaluate((e) => (e.textContent = ''));
      const before = await angle(sim.url);
      await page.locator('#loc-own').fill(c.own ?? 'JJ00AA');
      await page.locator('#loc-remote').fill(c.to);
      await page.locator('#loc-remote').press('Enter');
      await waitFor(async () => (await text('#loc-msg')) === c.want, { what: c.want });
      assert.equal(await page.locator('#loc-msg').getAttribute('class'), 'msg error');
      assert.equal((await angle(sim.url)).target, before.target);
    });
  }
});

test('presets live on the service: one saved on one page appears on another, and sets its target', async () => {
  const other = await newPage(context);
  await other.goto(sim.url);
  await page.locator('#preset-name').fill('EU');
  await page.locator('#preset-angle').fill('45,5');
  await page.locator('#preset-angle').press('Enter');
  // The other page learns of it from the pushed state, without a reload.
  await other.getByRole('button', { name: 'EU 45,5°' }).waitFor();
  await other.getByRole('button', { name: 'EU 45,5°' }).click();
  await waitFor(async () => wrap360((await angle(sim.url)).target) === 45.5, { what: 'target 45.5' });
  await page.locator('#stop').click();
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'presets.json'), 'utf8')), [{ angle: 45.5, name: 'EU' }]);
  await other.getByRole('button', { name: 'EU löschen' }).click();
  await waitFor(async () => (await page.getByRole('button', { name: 'EU 45,5°' }).count()) === 0, { what: 'gone' });
  await other.close();
  await resting();
});

test('a preset added on a page that missed a change keeps that change: the page reloads the list and tries once more', async () => {
  const stale = await newPage(context);
  // Its pushed state never arrives, so it learns of no change by itself.
  await stale.route('**/events', (route) => route.abort());
  const loaded = stale.waitForResponse((r) => new URL(r.url()).pathname === '/presets' && r.request().method() === 'GET');
  await stale.goto(sim.url);
  await loaded;
  await page.locator('#preset-name').fill('EU');
  await page.locator('#preset-angle').fill('45');
  await page.locator('#preset-angle').press('Enter');
  await page.getByRole('button', { name: 'EU 45°' }).waitFor();
  const puts = [];
  stale.on('response', (r) => r.request().method() === 'PUT' && puts.push(r.status()));
  await stale.locator('#preset-name').fill('DX');
  await stale.locator('#preset-angle').fill('200');
  await stale.locator('#preset-angle').press('Enter');
  await stale.getByRole('button', { name: 'DX 200°' }).waitFor();
  await stale.getByRole('button', { name: 'EU 45°' }).waitFor();
  assert.deepEqual(puts, [412, 200]);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'presets.json'), 'utf8')),
    [{ angle: 45, name: 'EU' }, { angle: 200, name: 'DX' }]);
  await stale.close();
  await page.getByRole('button', { name: 'DX 200°' }).waitFor();
  for (const name of ['EU', 'DX']) {
    await page.getByRole('button', { name: `${name} löschen` }).click();
    await waitFor(async () => (await page.getByRole('button', { name: `${name} löschen` }).count()) === 0, { what: `${name} gone` });
  }
});

test('the park button goes to the park angle and says so', async () => {
  await page.locator('#park').click();
  await waitFor(async () => (await angle(sim.url)).target === 20, { what: 'target 20' });
  await waitFor(async () => /^Parkposition 20,0°/.test(await text('#target')), { what: 'the park line' });
  await waitFor(async () => Math.abs((await angle(sim.url)).angle - 20) < 2, { timeout: 30000, what: 'mast parked' });
  await resting();
});

test('mast settings: an option locks its field, a change is saved and in effect, the brake line waits for a restart', async () => {
  const p = await newPage(context);
  const form = (name) => p.locator(`#settings-form [name=${name}]`);
  const noteOf = (name) => p.locator(`#settings-form label:has([name=${name}]) .note`).textContent();
  const message = () => p.locator('#settings-msg').textContent();
  const save = () => p.getByRole('button', { name: 'Einstellungen speichern' }).click();
  try {
    await p.goto(sim.url);
    await p.locator('summary').click();
    // -park 20 on the command line: shown, locked, and the option named.
    await waitFor(async () => (await form('park').inputValue()) === '20', { what: 'the settings loaded' });
    assert.equal(await form('park').isDisabled(), true);
    assert.equal(await noteOf('park'), 'festgelegt durch die Option -park');
    assert.equal(await form('min_duty').inputValue(), '30');

    // Only what changed is sent; the reply says the brake line waits.
    await form('min_duty').fill('45');
    await form('brake_pin').fill('5');
    const sent = p.waitForRequest((r) => r.url().endsWith('/settings') && r.method() === 'POST');
    await save();
    assert.deepEqual(JSON.parse((await sent).postData()), { min_duty: 45, brake_pin: 5 });
    await waitFor(async () => /^Gespeichert\. Die Bremsleitung/.test(await message()), { what: 'saved' });
    const file = JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8'));
    assert.equal(file.min_duty, 45);
    assert.equal(file.brake_pin, 5);
    assert.equal(file.park, 0, 'the file keeps its own park angle under the option');
    assert.equal(await noteOf('brake_pin'), 'gilt nach dem Neustart des Dienstes (jetzt: −1)');
    await waitFor(async () => sim.log().includes('⚙️  Mindest-Tastgrad: 30% → 45%'), { what: 'the change logged' });

    // A value out of range never leaves the page.
    let posted = 0;
    p.on('request', (r) => r.url().endsWith('/settings') && r.method() === 'POST' && posted++);
    await form('track_band').fill('50');
    await save();
    await waitFor(async () => /^Ungültiger Wert: Nachführband/.test(await message()), { what: 'the refusal' });
    assert.equal(posted, 0);

    // Back as it was, so the later tests run without a brake.
    await form('track_band').fill('3');
    await form('min_duty').fill('30');
    await form('brake_pin').fill('-1');
    await save();
    await waitFor(async () => (await message()) === 'Gespeichert. Die Bremsleitung gilt nach dem Neustart des Dienstes.', { what: 'restored' });
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8')).brake_pin, -1);
  } finally {
    await p.close();
  }
});

test('pushed updates follow a move made over rotctld, with no polling', async () => {
  const polls = [];
  const seen = (req) => /\/angle(\?|$)/.test(req.url()) && polls.push(req.url());
  page.on('request', seen);
  const start = await resting();
  const goal = Math.round(start < 180 ? start + 90 : start - 90);
  const client = net.connect(rotPort, '127.0.0.1');
  await new Promise((resolve) => client.once('connect', resolve));
  client.write(`P ${goal} 0\n`);
  await waitFor(async () => /^Nachführung/.test(await text('#target')), { what: 'the tracking line' });
  await waitFor(async () => Math.abs((await shownHeading()) - goal) < 2.5, { timeout: 30000, what: 'the heading to follow' });
  client.end();
  page.off('request', seen);
  assert.deepEqual(polls, []);
  await resting();
});

test('the manual motion shows in the target line while it runs', async () => {
  await resting();
  await page.locator('#right').hover();
  await page.mouse.down();
  await waitFor(async () => (await text('#target')) === 'von Hand nach rechts', { what: 'the manual line' });
  await page.mouse.up();
  await waitFor(async () => (await text('#state')) === 'gestoppt', { what: 'gestoppt' });
  await resting();
});

test('keyboard: Esc in a field clears it, Space and Enter press buttons, the dial aims with arrows', async () => {
  await resting();
  // Esc in a field: clears it, and nothing stops.
  const stops = [];
  const track = (r) => r.url().includes('/rotate?') && stops.push(r.url());
  page.on('request', track);
  await page.locator('#target-input').fill('123');
  await page.locator('#target-input').press('Escape');
  assert.equal(await page.locator('#target-input').inputValue(), '');
  // Space on a button presses it (here: opens the advanced part), not STOP.
  await page.locator('summary').focus();
  await page.keyboard.press(' ');
  assert.equal(await page.locator('details.advanced').getAttribute('open'), '');
  await page.keyboard.press(' ');
  assert.deepEqual(stops, []);
  page.off('request', track);

  // Enter on Rechts holds it as a press does.
  const start = await resting();
  await page.locator('#right').focus();
  await page.keyboard.down('Enter');
  await waitMoved(start, 1);
  await page.keyboard.up('Enter');
  const end = await resting();
  assert.ok(end - start > 5 && end - start < 40, `${start} -> ${end}`);

  // The dial: focus, aim 30° to the right of where the aim starts, Enter.
  await page.locator('#dial').focus();
  const aim0 = Number(await page.locator('#dial').getAttribute('aria-valuenow'));
  for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
  const aim = Number(await page.locator('#dial').getAttribute('aria-valuenow'));
  assert.equal(aim, wrap360(aim0 + 30));
  await page.keyboard.press('Enter');
  await waitFor(async () => Math.abs(wrap360((await angle(sim.url)).target) - aim) < 0.01, { what: `target ${aim}` });
  await page.locator('#stop').click();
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

test('at 1280×720 and 1366×768 readout, STOP and the top of the dial are in view, banner or not', async (t) => {
  for (const size of LAPTOPS) {
    for (const banner of [false, true]) {
      await t.test(`${size.width}×${size.height}${banner ? ' with banner' : ''}`, async () => {
        await page.setViewportSize(size);
        await page.evaluate((b) => {
          const e = document.getElementById('banner');
          e.hidden = !b;
          e.textContent = b ? 'Verbindung zum Rotor verloren – neuer Versuch in 4 s' : '';
        }, banner);
        await page.evaluate(() => window.scrollTo(0, 0));
        const dial = await page.locator('#dial').boundingBox();
        const readout = await page.locator('.readout').boundingBox();
        const stop = await page.locator('.bar').boundingBox();
        assert.ok(dial.y >= 0, `dial top ${dial.y}`);
        assert.ok(readout.y + readout.height <= stop.y, `readout ends ${readout.y + readout.height}, bar at ${stop.y}`);
        assert.ok(stop.y + stop.height <= size.height);
        await page.screenshot({ path: path.join(args.out, `page-${size.width}x${size.height}${banner ? '-banner' : ''}.png`) });
      });
    }
  }
  await page.evaluate(() => (document.getElementById('banner').hidden = true));
  await page.setViewportSize(DESKTOP);
});

test('English where the browser asks for it, with a switch to German that is remembered', async () => {
  const en = await browser.newContext({ ignoreHTTPSErrors: true, viewport: DESKTOP, locale: 'en-GB' });
  try {
    const p = await newPage(en);
    await p.goto(sim.url);
    await waitFor(async () => (await p.locator('#link').textContent()) === 'connected', { what: 'connected' });
    assert.equal(await p.locator('html').getAttribute('lang'), 'en');
    await p.getByRole('button', { name: 'Turn', exact: true }).waitFor();
    assert.equal(await p.locator('#long-path').textContent(), 'Long path');
    assert.match(await p.locator('#heading').textContent(), /^\d+\.\d°$/);
    await p.locator('#target-input').fill('999');
    await p.locator('#target-input').press('Enter');
    await waitFor(async () => (await p.locator('#target-msg').textContent()) === 'Outside the range (−90° to 450°)', { what: 'English message' });
    // The service's refusal, translated by the code its reply carries.
    await p.locator('#loc-own').fill('JO31HK');
    await p.locator('#loc-remote').fill('JO31HK');
    await p.locator('#loc-remote').press('Enter');
    await waitFor(async () => (await p.locator('#loc-msg').textContent()) === 'Same place – no bearing can be computed', { what: 'English refusal' });
    // No German left in the page's own texts.
    const body = await p.locator('body').innerText();
    for (const word of ['Richtung', 'Ziel', 'Drehen', 'Erweitert', 'verbunden', 'Gegenstation']) {
      assert.ok(!body.includes(word), `"${word}" in the English page`);
    }
    const letters = () => p.locator('#dial .names text').allTextContents();
    assert.deepEqual(await letters(), ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW']);
    await p.locator('#lang').click();
    assert.equal(await p.locator('html').getAttribute('lang'), 'de');
    assert.deepEqual(await letters(), ['N', 'NO', 'O', 'SO', 'S', 'SW', 'W', 'NW']);
    await p.reload();
    await p.getByRole('button', { name: 'Drehen', exact: true }).waitFor();
    assert.match(await p.locator('#heading').textContent(), /^(\d+,\d°|–)$/);
  } finally {
    await en.close();
  }
});

// The ratio of two CSS colours' relative luminances, as WCAG defines it.
function contrastInPage() {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const bgOf = (e) => {
    for (let n = e.parentElement; n; n = n.parentElement) {
      const c = getComputedStyle(n).backgroundColor;
      if (!/rgba\(.*, 0\)$/.test(c) && c !== 'transparent') return c;
    }
    return getComputedStyle(document.body).backgroundColor;
  };
  const low = [];
  for (const e of document.querySelectorAll('input, button, select')) {
    if (!e.checkVisibility()) continue;
    const st = getComputedStyle(e);
    const around = bgOf(e);
    // A control is seen by its border or by its own background.
    const best = Math.max(ratio(st.borderTopColor, around), ratio(st.backgroundColor, around));
    if (best < 3) low.push(`${e.id || e.textContent.trim()}: ${best.toFixed(2)}`);
  }
  const band = document.querySelector('#dial .band');
  const sea = getComputedStyle(document.querySelector('#dial .ring')).fill;
  const b = ratio(getComputedStyle(band).stroke, sea);
  if (b < 3) low.push(`range band: ${b.toFixed(2)}`);
  return low;
}

test('axe-core finds nothing in either scheme on desktop and phone; controls reach 3:1', async (t) => {
  const axePath = path.join(args.source, 'web', 'node_modules', 'axe-core', 'axe.min.js');
  const sizes = [
    { name: 'desktop', viewport: { width: 1280, height: 720 } },
    { name: 'phone', viewport: PHONE, isMobile: true, hasTouch: true },
  ];
  for (const colorScheme of ['light', 'dark']) {
    for (const size of sizes) {
      await t.test(`${colorScheme}, ${size.name}`, async () => {
        const ctx = await browser.newContext({
          ignoreHTTPSErrors: true, viewport: size.viewport, isMobile: size.isMobile, hasTouch: size.hasTouch,
          colorScheme, locale: 'de-DE',
        });
        try {
          const p = await newPage(ctx);
          await p.goto(sim.url);
          await waitFor(async () => (await p.locator('#link').getAttribute('data-state')) === 'online', { what: 'online' });
          // The states that colour text: an error message, the results of the locator.
          await p.locator('#target-input').fill('999');
          await p.locator('#target-input').press('Enter');
          await p.locator('summary').click();
          await p.addScriptTag({ path: axePath });
          const result = await p.evaluate(() =>
            window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa'] } }),
          );
          const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
          assert.deepEqual(found, []);
          assert.deepEqual(await p.evaluate(contrastInPage), []);
          // The offline state, where "getrennt" shows in the danger colour.
          await p.evaluate(() => {
            const l = document.getElementById('link');
            l.dataset.state = 'offline';
            l.textContent = 'getrennt';
          });
          const offline = await p.evaluate(() =>
            window.axe.run('#link', { runOnly: { type: 'rule', values: ['color-contrast'] } }),
          );
          assert.deepEqual(offline.violations.map((v) => v.id), []);
          await p.screenshot({ path: path.join(args.out, `page-${colorScheme}-${size.name}.png`), fullPage: true });
        } finally {
          await ctx.close();
        }
      });
    }
  }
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
  // Calls that calibrate; the Advanced section's list of points only reads.
  page.on('request', (r) => {
    const search = new URL(r.url()).search;
    if (r.url().includes('/calibrate') && search !== '?type=points') calls.push(search);
  });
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
  assert.equal(await text('#cal-msg'), `Minimum gespeichert: ${voltage.toFixed(3).replace('.', ',')} V`);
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
  // The pause before the next try grows and shows.
  await waitFor(async () => /neuer Versuch in [2-9] s/.test(await text('#banner')), { timeout: 20000, what: 'a longer pause' });
  const held = await page.locator('.hold.active').count();
  assert.equal(held, 0);

  fs.writeFileSync(path.join(dir, 'calibration.json'), JSON.stringify({ min_voltage: 1, max_voltage: 3 }));
  // Start-up takes two conversions; the page then gets a few good readings.
  sim = await startSim(args.sim, dir, port, { KESTRAVA_SIM_I2C: 'fail-after:10' }, ['-rotctld', `127.0.0.1:${rotPort}`]);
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
