// The login in Chromium: kestrava-sim with a users file made by -adduser;
// the page sends a browser without a session to the form, a wrong password
// shows the service's message, the right one opens the page with a session
// cookie that scripts cannot read, and the logout button ends it.
//   node login_test.mjs --sim <kestrava-sim> --source <source dir>

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';
import { freePort, launchChromium, makeWorkDir, startSim, waitFor } from './harness.mjs';

const { values: args } = parseArgs({ options: { sim: { type: 'string' }, source: { type: 'string' } } });
for (const k of ['sim', 'source']) if (!args[k]) throw new Error(`--${k} missing`);

const require = createRequire(path.join(args.source, 'web', 'package.json'));
const { chromium } = require('playwright-core');

let browser, context, page, sim, dir;

before(async () => {
  dir = makeWorkDir(args.source);
  execFileSync(path.resolve(args.sim), ['-users', 'users', '-adduser', 'anna'], {
    cwd: dir,
    input: 'richtig\nrichtig\n',
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  sim = await startSim(args.sim, dir, await freePort(), {}, ['-users', 'users']);
  browser = await launchChromium(chromium, dir);
  context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'de-DE' });
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
  await sim?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('without a session the page sends the browser to the login form', async () => {
  await page.goto(sim.url);
  await page.waitForURL(/\/login\.html$/);
  assert.equal(await page.locator('#user').isVisible(), true);
});

test('a wrong password shows the message and opens nothing', async () => {
  await page.fill('#user', 'anna');
  await page.fill('#password', 'falsch');
  await page.click('button[type=submit]');
  await waitFor(async () => (await page.locator('#message').textContent()) === 'Benutzername oder Passwort falsch',
    { what: 'the failure message' });
  assert.match(page.url(), /\/login\.html$/);
  assert.deepEqual(await context.cookies(), []);
});

test('the form speaks English to an English browser, the reply of the service included', async () => {
  const en = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-GB' });
  try {
    const p = await en.newPage();
    await p.goto(`${sim.url}login.html`);
    await waitFor(async () => (await p.locator('button[type=submit]').textContent()) === 'Log in',
      { what: 'the English form' });
    assert.equal(await p.title(), 'Kestrava – Log in');
    await p.fill('#user', 'anna');
    await p.fill('#password', 'wrong');
    await p.click('button[type=submit]');
    await waitFor(async () => (await p.locator('#message').textContent()) === 'Wrong user name or password',
      { what: 'the English failure message' });
  } finally {
    await en.close();
  }
});

test('the right password opens the page with a session cookie scripts cannot read', async () => {
  await page.fill('#password', 'richtig');
  await page.click('button[type=submit]');
  await page.waitForURL((u) => u.pathname === '/');
  await waitFor(async () => Number.isFinite(parseFloat(await page.locator('#heading').textContent())),
    { what: 'a heading from /angle' });
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  const [c] = cookies;
  assert.equal(c.name, '__Host-kestrava');
  assert.match(c.value, /^[0-9a-f]{64}$/);
  assert.equal(c.secure, true);
  assert.equal(c.httpOnly, true);
  assert.equal(c.sameSite, 'Strict');
  assert.equal(c.path, '/');
  assert.equal(await page.evaluate(() => document.cookie), '');
});

test('the logout button ends the session', async () => {
  await page.click('#logout');
  await page.waitForURL(/\/login\.html$/);
  const status = await page.evaluate(async () => (await fetch('/angle')).status);
  assert.equal(status, 401);
  await page.goto(sim.url);
  await page.waitForURL(/\/login\.html$/);
});
