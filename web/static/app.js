// The rotator page: polls the service for the heading and wires the
// controls to its endpoints.

import { call } from './api.js';
import { createDial, wrap360, MIN_ANGLE, MAX_ANGLE } from './dial.js';
import { isLocator } from './locator.js';
import { createMap } from './map.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 500;
const fmt = (v, digits = 1) => `${v.toFixed(digits)}°`;

const state = { angle: NaN, target: NaN };

/** "412.3° (Überlappung, 52.3°)": the absolute angle and, off the first turn, its bearing. */
function describeAngle(a) {
  const bearing = wrap360(a);
  if (a < MIN_ANGLE || a > MAX_ANGLE) return `${fmt(a)} (außerhalb des Drehbereichs, ${fmt(bearing)})`;
  if (a < 0 || a >= 360) return `${fmt(a)} (Überlappung, ${fmt(bearing)})`;
  return fmt(a);
}

// The absolute angle for a compass bearing that the mast reaches with the
// least turning without leaving its range: at 412° (52°) a bearing of 60°
// becomes 420°, not a turn of 352° back through south.
function nearestAngle(bearing) {
  const options = [bearing - 360, bearing, bearing + 360].filter((a) => a >= MIN_ANGLE && a <= MAX_ANGLE);
  const firstTurn = options.find((a) => a >= 0 && a < 360) ?? options[0];
  if (!Number.isFinite(state.angle)) return firstTurn;
  // On a tie the first turn wins: it keeps the mast away from the end stops.
  const cost = (a) => Math.abs(a - state.angle) - (a === firstTurn ? 1e-6 : 0);
  return options.reduce((best, a) => (cost(a) < cost(best) ? a : best));
}

function show(id, text, isError = false) {
  const e = $(id);
  e.textContent = text;
  e.classList.toggle('error', isError);
}

// ---- Status polling ------------------------------------------------------

const dial = createDial($('dial'), (bearing) => setTarget(nearestAngle(bearing), 'target-msg'));
const map = createMap($('map'));

function setBanner(kind, text) {
  const b = $('banner');
  b.hidden = !text;
  b.textContent = text || '';
  b.dataset.kind = kind || '';
}

let lastSpoken = { at: 0, text: '' };
function announce(text) {
  // Twice a second is too much for a screen reader; a moving mast is read
  // out every few seconds, a resting one once.
  const now = performance.now();
  if (text === lastSpoken.text || now - lastSpoken.at < 3000) return;
  lastSpoken = { at: now, text };
  $('heading-live').textContent = `Richtung ${text}`;
}

function showStatus({ angle, target, voltage }) {
  state.angle = angle;
  state.target = target;
  $('heading').textContent = describeAngle(angle);
  $('target').textContent = describeAngle(target);
  $('voltage').textContent = `${voltage.toFixed(3)} V`;
  dial.setHeading(angle);
  dial.setTarget(target);
  map.setDirections(wrap360(angle), wrap360(target));
  announce(`${Math.round(wrap360(angle))} Grad`);
}

// What keeps the rotator from moving on its own (the status names it only
// when it applies), and how the operator clears it.
function showHindrance({ calibration, guard, ended }) {
  if (calibration) {
    setBanner(
      'calibrate',
      `Keine gültige Kalibrierung (${calibration}): Ziele und Locator sind gesperrt. ` +
        'Den Rotor mit gehaltener Pfeiltaste an beide Anschläge fahren und dort unter „Erweitert“ ' +
        'Minimum und Maximum kalibrieren.',
    );
  } else if (guard) {
    setBanner(
      'guard',
      `${guard}. Automatische Bewegungen in diese Richtung sind gesperrt, ` +
        'bis STOP, eine Handbewegung oder eine neue Kalibrierung die Sperre aufhebt.',
    );
  } else if (ended) {
    setBanner('ended', `Bewegung beendet: ${ended}`);
  } else {
    setBanner();
  }
}

function setLink(online) {
  const l = $('link');
  l.dataset.state = online ? 'online' : 'offline';
  l.textContent = online ? 'verbunden' : 'getrennt';
}

async function poll() {
  const started = performance.now();
  const r = await call('angle');
  if (r.status === 0) {
    setLink(false);
    setBanner('offline', 'Verbindung zum Rotor verloren – neuer Versuch läuft …');
  } else {
    setLink(true);
    if (r.ok && r.data) {
      showHindrance(r.data);
      showStatus(r.data);
    } else if (r.ok) {
      // An empty reply: the service cannot encode a value that is not a number.
      setBanner(
        'calibrate',
        'Der Rotor liefert keine gültigen Werte – meist sind Minimum und Maximum gleich. ' +
          'Bitte unter „Erweitert“ neu kalibrieren.',
      );
    } else {
      setBanner('error', `Sensorfehler: ${r.text || `HTTP ${r.status}`}`);
    }
  }
  // The last good values stay on screen, dimmed, so they are not taken as live.
  document.body.classList.toggle('stale', !r.data);
  // One request at a time; the next starts half a second after this one began.
  setTimeout(poll, Math.max(0, POLL_MS - (performance.now() - started)));
}

// ---- Target, presets -----------------------------------------------------

async function setTarget(angle, msgId) {
  if (!(angle >= MIN_ANGLE && angle <= MAX_ANGLE)) {
    show(msgId, `Außerhalb des Drehbereichs (${MIN_ANGLE}° bis ${MAX_ANGLE}°)`, true);
    return;
  }
  const r = await call('settarget', { angle: String(Math.round(angle * 10) / 10) });
  if (r.ok) {
    show(msgId, `Ziel ${describeAngle(angle)}`);
    state.target = angle;
    dial.setTarget(angle);
  } else {
    show(msgId, r.text || `Fehler ${r.status}`, true);
  }
}

const parseAngle = (s) => (/^\s*[-+]?\d+([.,]\d*)?\s*$/.test(s) ? Number(s.replace(',', '.')) : NaN);

$('target-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const v = parseAngle($('target-input').value);
  if (Number.isNaN(v)) show('target-msg', 'Bitte einen Winkel in Grad eingeben', true);
  else setTarget(v, 'target-msg');
});

const PRESETS_KEY = 'kestrava.presets';
function loadPresets() {
  try {
    const list = JSON.parse(localStorage.getItem(PRESETS_KEY));
    return Array.isArray(list) ? list.filter((p) => typeof p.name === 'string' && Number.isFinite(p.bearing)) : [];
  } catch {
    return [];
  }
}

function renderPresets() {
  const ul = $('presets');
  ul.replaceChildren();
  const presets = loadPresets();
  presets.forEach((p, i) => {
    const li = document.createElement('li');
    const go = document.createElement('button');
    go.type = 'button';
    go.textContent = `${p.name} ${Math.round(p.bearing)}°`;
    go.addEventListener('click', () => setTarget(nearestAngle(p.bearing), 'target-msg'));
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'del';
    del.textContent = '×';
    del.setAttribute('aria-label', `${p.name} löschen`);
    del.addEventListener('click', () => {
      presets.splice(i, 1);
      localStorage.setItem(PRESETS_KEY, JSON.stringify(presets));
      renderPresets();
    });
    li.append(go, del);
    ul.append(li);
  });
}

$('preset-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const name = $('preset-name').value.trim();
  const v = parseAngle($('preset-angle').value);
  if (!name || Number.isNaN(v)) return;
  const presets = loadPresets().filter((p) => p.name !== name);
  presets.push({ name, bearing: wrap360(v) });
  presets.sort((a, b) => a.bearing - b.bearing);
  localStorage.setItem(PRESETS_KEY, JSON.stringify(presets));
  $('preset-form').reset();
  renderPresets();
});
// A new preset starts from where the antenna points now.
$('preset-name').addEventListener('focus', () => {
  if (!$('preset-angle').value && Number.isFinite(state.angle)) {
    $('preset-angle').value = Math.round(wrap360(state.angle));
  }
});

// ---- Stop and manual motion ----------------------------------------------

// A held button moves the mast in the service's dead-man form: the request
// repeats every 300 ms while the button is held, and the service stops the
// motion by itself when no repeat comes within a second, as when a phone
// loses its network with the button still pressed.
const HOLD_REPEAT_MS = 300;
let holding = null;
let holdTimer = null;
let holdRequest = null; // the manual request still under way, if any

function endHold() {
  clearInterval(holdTimer);
  holdTimer = null;
  holding = null;
}

async function stop() {
  endHold();
  // A repeat still on its way must not reach the service after the STOP and
  // start the motion again.
  await holdRequest;
  const r = await call('rotate', { dir: 'stop' });
  if (!r.ok) show('target-msg', r.text || 'Stopp fehlgeschlagen', true);
}

async function sendHold(dir) {
  if (holdRequest) return; // the previous one has not come back yet
  holdRequest = call('manual', { dir, hold: 1 });
  const r = await holdRequest;
  holdRequest = null;
  if (!r.ok && r.status !== 0 && holding === dir) {
    // Refused (a bad calibration, a failing sensor): no point in repeating.
    endHold();
    $(dir).classList.remove('active');
    show('target-msg', r.text || `Fehler ${r.status}`, true);
  }
}

function startManual(dir) {
  if (holding === dir) return;
  endHold();
  holding = dir;
  $(dir).classList.add('active');
  sendHold(dir);
  holdTimer = setInterval(() => holding === dir && sendHold(dir), HOLD_REPEAT_MS);
}
function endManual(dir) {
  $(dir).classList.remove('active');
  if (holding === dir) stop();
}

$('stop').addEventListener('click', stop);
for (const dir of ['left', 'right']) {
  const b = $(dir);
  b.addEventListener('pointerdown', (ev) => {
    if (ev.button === 0) startManual(dir);
  });
  for (const type of ['pointerup', 'pointerleave', 'pointercancel', 'lostpointercapture']) {
    b.addEventListener(type, () => endManual(dir));
  }
  // A long press on a phone must not open a menu.
  b.addEventListener('contextmenu', (ev) => ev.preventDefault());
}

const ARROWS = { ArrowLeft: 'left', ArrowRight: 'right' };
const typing = (t) => t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement;
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' || (ev.key === ' ' && !typing(ev.target))) {
    ev.preventDefault();
    stop();
  } else if (ARROWS[ev.key] && !typing(ev.target) && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    ev.preventDefault();
    if (!ev.repeat) startManual(ARROWS[ev.key]);
  }
});
document.addEventListener('keyup', (ev) => {
  if (ARROWS[ev.key]) endManual(ARROWS[ev.key]);
});
// A motion held by key or pointer ends when the page loses the input.
window.addEventListener('blur', () => holding && endManual(holding));
document.addEventListener('visibilitychange', () => document.hidden && holding && endManual(holding));

// ---- Locator and map -------------------------------------------------------

const OWN_KEY = 'kestrava.ownLocator';
let lastBearing = NaN;
const normLocator = (s) => s.trim().toUpperCase();

$('loc-own').value = localStorage.getItem(OWN_KEY) || '';
map.setCentre(normLocator($('loc-own').value));
$('loc-own').addEventListener('change', () => {
  const own = normLocator($('loc-own').value);
  $('loc-own').value = own;
  localStorage.setItem(OWN_KEY, own);
  map.setCentre(own);
});

$('loc-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const from = normLocator($('loc-own').value);
  const to = normLocator($('loc-remote').value);
  $('loc-own').value = from;
  $('loc-remote').value = to;
  localStorage.setItem(OWN_KEY, from);
  // The service refuses malformed locators itself; full-length ones are
  // checked here too, so a typo shows at once with an example.
  const bad = [from, to].find((l) => l.length >= 6 && !isLocator(l));
  if (bad) {
    show('loc-msg', `Ungültiger Locator: ${bad} (Beispiel: JO31HK)`, true);
    return;
  }
  const r = await call('locator', { from, to });
  if (!r.ok) {
    show('loc-msg', r.text || `Fehler ${r.status}`, true);
    $('loc-result').hidden = true;
    return;
  }
  if (!r.data) {
    show('loc-msg', 'Gleicher Standort – keine Richtung berechenbar', true);
    return;
  }
  show('loc-msg', '');
  lastBearing = r.data.target;
  $('loc-bearing').textContent = fmt(r.data.target);
  $('loc-dist').textContent = `${r.data.dist.toFixed(1)} km`;
  $('loc-result').hidden = false;
  map.setCentre(from);
  map.setRemote(to);
  // The service turns to the bearing on the first turn; the shorter way to
  // the same bearing may lie in an overlap zone.
  const best = nearestAngle(r.data.target);
  if (Math.abs(best - r.data.target) > 1e-9) setTarget(best, 'loc-msg');
});

$('long-path').addEventListener('click', () => {
  if (Number.isFinite(lastBearing)) setTarget(nearestAngle(wrap360(lastBearing + 180)), 'loc-msg');
});

// ---- Calibration and power -----------------------------------------------

function confirmFirst(text, yes) {
  const d = $('confirm');
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  d.returnValue = '';
  d.showModal();
  return new Promise((resolve) => {
    d.addEventListener('close', () => resolve(d.returnValue === 'yes'), { once: true });
  });
}

const CAL = {
  min: { name: 'Minimum', side: 'linken' },
  max: { name: 'Maximum', side: 'rechten' },
};
for (const [type, { name, side }] of Object.entries(CAL)) {
  $(`cal-${type}`).addEventListener('click', async () => {
    const ask = `Aktuelle Spannung als ${name} speichern? Der Rotor muss dazu am ${side} Anschlag stehen.`;
    if (!(await confirmFirst(ask, `${name} speichern`))) return;
    const r = await call('calibrate', { type });
    if (r.ok && r.data) show('cal-msg', `${name} gespeichert: ${r.data.voltage.toFixed(3)} V`);
    else show('cal-msg', r.text || `Fehler ${r.status}`, true);
  });
}

const POWER = {
  'power-off': {
    action: 'shutdown',
    ask: 'Rotorsteuerung jetzt herunterfahren?',
    yes: 'Herunterfahren',
    done: 'Wird in 2 s heruntergefahren …',
  },
  'power-reboot': {
    action: 'reboot',
    ask: 'Rotorsteuerung jetzt neu starten?',
    yes: 'Neu starten',
    done: 'Startet in 2 s neu …',
  },
};
for (const [id, p] of Object.entries(POWER)) {
  $(id).addEventListener('click', async () => {
    if (!(await confirmFirst(p.ask, p.yes))) return;
    const r = await call('shutdown', { action: p.action });
    show('power-msg', r.ok ? p.done : r.text || `Fehler ${r.status}`, !r.ok);
  });
}

// ---- Start -----------------------------------------------------------------

renderPresets();
call('version').then((r) => {
  if (r.data) $('version').textContent = r.data.version;
});
poll();
