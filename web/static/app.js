// The rotator page: follows the state the service pushes (/events), and
// wires the controls to its endpoints. Where the stream fails it asks
// /angle instead, and tries the stream again with a growing pause.

import { call } from './api.js';
import { createDial, wrap360, MIN_ANGLE, MAX_ANGLE } from './dial.js';
import { deg, lang, num, serviceText, setLang, t } from './i18n.js';
import { isLocator } from './locator.js';
import { createMap } from './map.js';

const $ = (id) => document.getElementById(id);

// The last state shown: angle, target and goal as the service reported them.
const state = { angle: NaN, target: NaN, goal: 'none', presets: -1 };

// ---- Texts -----------------------------------------------------------------

function applyTexts() {
  document.documentElement.lang = lang;
  document.title = t('title');
  for (const e of document.querySelectorAll('[data-i18n]')) e.textContent = t(e.dataset.i18n);
  for (const e of document.querySelectorAll('[data-i18n-label]')) e.setAttribute('aria-label', t(e.dataset.i18nLabel));
  for (const e of document.querySelectorAll('[data-i18n-placeholder]')) e.placeholder = t(e.dataset.i18nPlaceholder);
}

/** The compass bearing of an absolute angle, and a note when it lies off the first turn. */
function describeAngle(a) {
  const bearing = deg(wrap360(a));
  if (a < MIN_ANGLE || a > MAX_ANGLE) return `${bearing} (${t('outsideNote')}, ${deg(a)})`;
  if (a < 0 || a >= 360) return `${bearing} (${t('overlapNote')}, ${deg(a)})`;
  return deg(a);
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

const MSGS = ['target-msg', 'preset-msg', 'loc-msg', 'cal-msg', 'cal-point-msg', 'power-msg'];
function show(id, text, isError = false) {
  const e = $(id);
  e.textContent = text;
  e.classList.toggle('error', isError);
}
/** A new action: what earlier ones said no longer holds. */
function clearMessages() {
  for (const id of MSGS) show(id, '');
}
const failText = (r) => (r.status === 0 ? t('noConnection') : serviceText(r.text, r.code) || t('error', r.status));

// ---- State -------------------------------------------------------------------

const dial = createDial($('dial'), (bearing) => {
  clearMessages();
  setTarget(nearestAngle(bearing), 'target-msg');
});
const map = createMap($('map'));

function setBanner(kind, text) {
  const b = $('banner');
  b.hidden = !text;
  b.textContent = text || '';
  b.dataset.kind = kind || '';
}

let lastSpoken = { at: 0, text: '' };
function announce(text) {
  // A moving mast is read out every few seconds, a resting one once.
  const now = performance.now();
  if (text === lastSpoken.text || now - lastSpoken.at < 3000) return;
  lastSpoken = { at: now, text };
  $('heading-live').textContent = `${t('heading')} ${text}`;
}

/** What the mast pursues, as the target line says it. */
function pursued(s) {
  switch (s.goal) {
    case 'target':
      return describeAngle(s.target);
    case 'tracking':
      return t('tracking', describeAngle(s.target));
    case 'park':
      return t('parking', describeAngle(s.target));
    case 'manual':
      return s.direction === 'left' ? t('manualLeft') : t('manualRight');
    default:
      // Arrived, the target stays in view; after STOP there is none.
      return s.stopped ? t('none') : describeAngle(s.target);
  }
}

// What keeps the rotator from moving on its own (the state names it only
// when it applies), and how the operator clears it.
function showHindrance({ calibration, guard, ended }) {
  if (calibration) setBanner('calibrate', t('noCalibration', calibration));
  else if (guard) setBanner('guard', t('guardLatched', guard));
  else if (ended) setBanner('ended', t('moveEnded', ended));
  else setBanner();
}

function stateText(s) {
  if (s.stopping) return t('braking');
  if (s.goal === 'manual') return s.direction === 'left' ? t('manualLeft') : t('manualRight');
  if (s.goal !== 'none') return t('turningTo');
  if (s.moving) return t('braking');
  return s.stopped ? t('stopped') : t('arrived');
}

// s: the pushed state, or what /angle gives (no goal: the target counts).
let lastState = null;
function showState(s) {
  lastState = s;
  if (s.error !== undefined) {
    setBanner(s.error ? 'error' : 'calibrate', s.error ? t('sensor', serviceText(s.error)) : t('noValues'));
    document.body.classList.add('stale');
    return;
  }
  showHindrance(s);
  document.body.classList.remove('stale');
  state.angle = s.angle;
  state.target = s.target;
  state.goal = s.goal;
  const overlap = s.angle < 0 || s.angle >= 360;
  // The compass bearing large; off the first turn the absolute angle small
  // beside it, in a line that is always there, so nothing jumps.
  $('heading').textContent = deg(wrap360(s.angle));
  $('heading-abs').textContent = overlap ? `${t('absolute', deg(s.angle))} · ${t('overlapNote')}` : '';
  $('target').textContent = pursued(s);
  $('state').textContent = stateText(s);
  $('voltage').textContent = `${num(s.voltage, 3)} V`;
  dial.setHeading(s.angle);
  const aimed = ['target', 'tracking', 'park'].includes(s.goal) || (s.goal === 'none' && !s.stopped);
  dial.setTarget(aimed ? s.target : NaN);
  map.setDirections(wrap360(s.angle), aimed ? wrap360(s.target) : NaN);
  announce(t('degrees', Math.round(wrap360(s.angle))));
  if (s.presets !== undefined && s.presets !== state.presets) {
    state.presets = s.presets;
    loadPresets();
  }
}

function setLink(kind) {
  const l = $('link');
  l.dataset.state = kind;
  l.textContent = t(kind);
  document.body.classList.toggle('offline', kind === 'offline');
  // A held button no longer moves anything once the service is out of reach.
  if (kind === 'offline' && holding) endManual(holding);
}

// ---- The stream, and polling where it fails ----------------------------------

const BACKOFF_S = [1, 2, 4, 8, 16, 30];
let failures = 0;
let source = null;
let pollTimer = 0;
let retryTimer = 0;
let countdown = 0;

function connect() {
  clearTimeout(retryTimer);
  source = new EventSource('events');
  source.onmessage = (ev) => {
    failures = 0;
    stopPolling();
    setLink('online');
    showState(JSON.parse(ev.data));
  };
  source.onerror = () => {
    source.close();
    source = null;
    streamFailed();
  };
}

async function streamFailed() {
  const wait = BACKOFF_S[Math.min(failures, BACKOFF_S.length - 1)];
  failures += 1;
  // Is the service there at all? Then poll it until the stream is back.
  const r = await call('angle');
  if (r.status === 0) {
    setLink('offline');
    stopPolling();
    let left = wait;
    setBanner('offline', t('lost', left));
    clearInterval(countdown);
    countdown = setInterval(() => {
      left -= 1;
      if (left > 0) setBanner('offline', t('lost', left));
      else clearInterval(countdown);
    }, 1000);
  } else {
    pollResult(r);
    startPolling();
  }
  retryTimer = setTimeout(() => {
    clearInterval(countdown);
    if ($('link').dataset.state === 'offline') setBanner('offline', t('lostNow'));
    connect();
  }, wait * 1000);
}

function pollResult(r) {
  if (r.status === 0) return setLink('offline');
  setLink('polling');
  if (r.ok && r.data) {
    // /angle knows no goal: its target counts as pursued while the mast turns.
    showState({ ...r.data, goal: 'none', stopped: false, moving: false, stopping: false });
  } else if (r.ok) {
    showState({ error: '' });
  } else {
    showState({ error: r.text || `HTTP ${r.status}` });
  }
}

function startPolling() {
  if (pollTimer) return;
  pollTimer = setInterval(async () => pollResult(await call('angle')), 1000);
}
function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = 0;
}

// A hidden page lets its stream go (a browser keeps only six connections
// to a host) and takes it up again when it shows.
document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    clearTimeout(retryTimer);
    clearInterval(countdown);
    stopPolling();
    if (source) source.close();
    source = null;
  } else if (!source) {
    failures = 0;
    connect();
  }
});

// ---- Target, park, presets ---------------------------------------------------

async function setTarget(angle, msgId) {
  if (!(angle >= MIN_ANGLE && angle <= MAX_ANGLE)) {
    show(msgId, t('outOfRange'), true);
    return;
  }
  const r = await call('settarget', { angle: String(Math.round(angle * 10) / 10) });
  if (r.ok) {
    show(msgId, t('targetSet', describeAngle(angle)));
    dial.setTarget(angle);
  } else {
    show(msgId, failText(r), true);
  }
}

const parseAngle = (s) => (/^\s*[-+−]?\d+([.,]\d*)?\s*$/.test(s) ? Number(s.replace(',', '.').replace('−', '-')) : NaN);

$('target-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  clearMessages();
  const v = parseAngle($('target-input').value);
  if (Number.isNaN(v)) show('target-msg', t('enterAngle'), true);
  else setTarget(v, 'target-msg');
});

$('park').addEventListener('click', async () => {
  clearMessages();
  const r = await call('park');
  if (!r.ok) show('target-msg', failText(r), true);
});

let presets = [];
let presetsTag = null; // the version of the list this page shows

async function loadPresets() {
  const r = await call('presets');
  if (r.ok && r.data && Array.isArray(r.data.presets)) {
    presets = r.data.presets;
    presetsTag = r.etag;
    renderPresets();
    return true;
  }
  return false;
}

// Stores change(presets), made on the version this page shows. When another
// page changed the list meanwhile (412), the list is fetched again and the
// change made once more on it; change gives null to store nothing.
async function savePresets(change) {
  for (let attempt = 0; ; attempt++) {
    const list = change(presets);
    if (!list) return false;
    const headers = presetsTag ? { 'If-Match': presetsTag } : {};
    const r = await call('presets', {}, { method: 'PUT', body: JSON.stringify(list), headers });
    if (r.ok && r.data) {
      presets = r.data.presets;
      presetsTag = r.etag;
      renderPresets();
      return true;
    }
    if ((r.status === 412 || r.status === 428) && attempt === 0 && (await loadPresets())) continue;
    show('preset-msg', failText(r), true);
    return false;
  }
}

function renderPresets() {
  const ul = $('presets');
  ul.replaceChildren();
  presets.forEach((p) => {
    const li = document.createElement('li');
    const go = document.createElement('button');
    go.type = 'button';
    go.textContent = `${p.name} ${num(p.angle, Number.isInteger(p.angle) ? 0 : 1)}°`;
    go.addEventListener('click', () => {
      clearMessages();
      setTarget(nearestAngle(wrap360(p.angle)), 'target-msg');
    });
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'del';
    del.textContent = '×';
    del.setAttribute('aria-label', t('deletePreset', p.name));
    del.addEventListener('click', () => {
      clearMessages();
      savePresets((list) => list.filter((q) => q.name !== p.name));
    });
    li.append(go, del);
    ul.append(li);
  });
}

$('preset-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  clearMessages();
  const name = $('preset-name').value.trim();
  const v = parseAngle($('preset-angle').value);
  if (!name) return;
  if (!(v >= MIN_ANGLE && v <= MAX_ANGLE)) {
    show('preset-msg', t('outOfRange'), true);
    return;
  }
  const added = (current) => {
    const list = current.filter((p) => p.name !== name);
    if (list.length >= 12) {
      show('preset-msg', t('presetsFull'), true);
      return null;
    }
    list.push({ name, angle: v });
    list.sort((a, b) => wrap360(a.angle) - wrap360(b.angle));
    return list;
  };
  if (await savePresets(added)) $('preset-form').reset();
});
// A new preset starts from where the antenna points now.
$('preset-name').addEventListener('focus', () => {
  if (!$('preset-angle').value && Number.isFinite(state.angle)) {
    $('preset-angle').value = num(Math.round(wrap360(state.angle)), 0);
  }
});

// ---- Stop and manual motion ----------------------------------------------------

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
  if (holding) $(holding).classList.remove('active');
  holding = null;
}

async function stop() {
  endHold();
  // STOP closes a confirmation: what it asked about is moot.
  if ($('confirm').open) $('confirm').close('no');
  clearMessages();
  // A repeat still on its way must not reach the service after the STOP and
  // start the motion again.
  await holdRequest;
  const r = await call('rotate', { dir: 'stop' });
  if (!r.ok) show('target-msg', r.status === 0 ? t('noConnection') : t('stopFailed'), true);
}

async function sendHold(dir) {
  if (holdRequest) return; // the previous one has not come back yet
  holdRequest = call('manual', { dir, hold: 1 });
  const r = await holdRequest;
  holdRequest = null;
  if (!r.ok && r.status !== 0 && holding === dir) {
    // Refused (a bad calibration, a failing sensor): no point in repeating.
    endHold();
    show('target-msg', failText(r), true);
  }
}

function startManual(dir) {
  if (holding === dir) return;
  endHold();
  clearMessages();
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
  // Enter or Space on the focused button holds it as a press does.
  b.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    ev.stopPropagation();
    if (!ev.repeat) startManual(dir);
  });
  b.addEventListener('keyup', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') endManual(dir);
  });
  b.addEventListener('blur', () => endManual(dir));
  // A long press on a phone must not open a menu.
  b.addEventListener('contextmenu', (ev) => ev.preventDefault());
}

const ARROWS = { ArrowLeft: 'left', ArrowRight: 'right' };
const typing = (t) =>
  (t instanceof HTMLInputElement && !['button', 'submit', 'checkbox', 'radio'].includes(t.type)) ||
  t instanceof HTMLTextAreaElement;
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape') {
    ev.preventDefault();
    if (typing(ev.target)) {
      // In a field Esc clears it, or leaves it when it is empty.
      if (ev.target.value) ev.target.value = '';
      else ev.target.blur();
      return;
    }
    stop();
  } else if (ARROWS[ev.key] && !typing(ev.target) && ev.target !== $('dial') && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    ev.preventDefault();
    if (!ev.repeat) startManual(ARROWS[ev.key]);
  }
});
document.addEventListener('keyup', (ev) => {
  if (ARROWS[ev.key] && holding === ARROWS[ev.key]) endManual(ARROWS[ev.key]);
});
// A motion held by key or pointer ends when the page loses the input.
window.addEventListener('blur', () => holding && endManual(holding));
document.addEventListener('visibilitychange', () => document.hidden && holding && endManual(holding));

// ---- Locator and map -----------------------------------------------------------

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
  clearMessages();
  const from = normLocator($('loc-own').value);
  const to = normLocator($('loc-remote').value);
  $('loc-own').value = from;
  $('loc-remote').value = to;
  localStorage.setItem(OWN_KEY, from);
  // Each field is checked here, so the message names the one to correct.
  for (const [value, field] of [[from, 'own'], [to, 'remote']]) {
    if (!isLocator(value)) {
      show('loc-msg', t('badLocator', t(field), value), true);
      $('loc-result').hidden = true;
      return;
    }
  }
  const r = await call('locator', { from, to });
  if (!r.ok || !r.data) {
    show('loc-msg', r.ok ? t('sameLocator') : failText(r), true);
    $('loc-result').hidden = true;
    return;
  }
  lastBearing = r.data.target;
  $('loc-bearing').textContent = deg(r.data.target);
  $('loc-dist').textContent = `${num(r.data.dist, 1)} km`;
  $('loc-result').hidden = false;
  map.setCentre(from);
  map.setRemote(to);
  // The service turns to the bearing on the first turn; the shorter way to
  // the same bearing may lie in an overlap zone.
  const best = nearestAngle(r.data.target);
  if (Math.abs(best - r.data.target) > 1e-9) setTarget(best, 'loc-msg');
});

$('long-path').addEventListener('click', () => {
  clearMessages();
  if (Number.isFinite(lastBearing)) setTarget(nearestAngle(wrap360(lastBearing + 180)), 'loc-msg');
});

// ---- Calibration and power -------------------------------------------------------

// Not modal: the STOP bar stays above it and works, and closes it.
function confirmFirst(text, yes, danger = false) {
  const d = $('confirm');
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  $('confirm-yes').className = danger ? 'danger-solid' : 'primary';
  d.returnValue = '';
  if (d.open) d.close('no');
  d.show();
  $('confirm-no').focus();
  return new Promise((resolve) => {
    d.addEventListener('close', () => resolve(d.returnValue === 'yes'), { once: true });
  });
}

for (const type of ['min', 'max']) {
  const Type = type === 'min' ? 'Min' : 'Max';
  $(`cal-${type}`).addEventListener('click', async () => {
    clearMessages();
    if (!(await confirmFirst(t(`calAsk${Type}`), t(`cal${Type}`)))) return;
    const r = await call('calibrate', { type });
    if (r.ok && r.data) show('cal-msg', t(`calDone${Type}`, num(r.data.voltage, 3)));
    else show('cal-msg', failText(r), true);
  });
}

// Calibration points: "the mast is now at N°", listed with a button to
// remove each.
function renderPoints(points) {
  const list = $('cal-points');
  list.replaceChildren();
  for (const p of points) {
    const li = document.createElement('li');
    li.textContent = `${deg(p.degrees)} · ${num(p.volts, 3)} V `;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = t('calPointRemove');
    remove.addEventListener('click', async () => {
      clearMessages();
      const r = await call('calibrate', { type: 'remove', angle: p.degrees });
      if (r.ok && r.data) renderPoints(r.data.points);
      else show('cal-point-msg', failText(r), true);
    });
    li.append(remove);
    list.append(li);
  }
}

async function loadPoints() {
  const r = await call('calibrate', { type: 'points' });
  if (r.ok && r.data) renderPoints(r.data.points);
}

$('cal-point-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  clearMessages();
  const v = parseAngle($('cal-point-angle').value);
  if (!Number.isFinite(v)) return show('cal-point-msg', t('enterAngle'), true);
  const r = await call('calibrate', { type: 'point', angle: v });
  if (r.ok && r.data) {
    renderPoints(r.data.points);
    show('cal-point-msg', t('calPointDone', deg(v), num(r.data.voltage, 3)));
  } else {
    show('cal-point-msg', failText(r), true);
  }
});
// The coasting the loop learned, as /angle tells it.
async function loadCoasting() {
  const r = await call('angle');
  $('coasting').textContent = r.ok && r.data ? r.data.coasting || t('coastingNone') : '';
}

document.querySelector('details.advanced').addEventListener('toggle', (e) => {
  if (!e.target.open) return;
  loadPoints();
  loadCoasting();
});

const POWER = {
  'power-off': { action: 'shutdown', ask: 'askOff', yes: 'powerOff', done: 'doneOff' },
  'power-reboot': { action: 'reboot', ask: 'askReboot', yes: 'reboot', done: 'doneReboot' },
};
for (const [id, p] of Object.entries(POWER)) {
  $(id).addEventListener('click', async () => {
    clearMessages();
    if (!(await confirmFirst(t(p.ask), t(p.yes), true))) return;
    const r = await call('shutdown', { action: p.action });
    show('power-msg', r.ok ? t(p.done) : failText(r), !r.ok);
  });
}

// ---- Language ----------------------------------------------------------------------

$('lang').addEventListener('click', () => {
  setLang(lang === 'de' ? 'en' : 'de');
  applyTexts();
  dial.relabel();
  renderPresets();
  map.redraw();
  setLink($('link').dataset.state);
  if (lastState) showState(lastState);
});

// ---- Start -----------------------------------------------------------------------

applyTexts();
loadPresets();
call('version').then((r) => {
  if (r.data) $('version').textContent = r.data.version;
});
connect();
