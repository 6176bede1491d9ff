// The compass dial: north up, a needle for the heading, a marker for the
// target and the mechanical range with its two overlap zones.

import { compassLetters } from './i18n.js';

const NS = 'http://www.w3.org/2000/svg';
const RING = 120;
export const MIN_ANGLE = -90;
export const MAX_ANGLE = 450;

function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.append(e);
  return e;
}

// Screen point at compass bearing deg and radius r (SVG y grows downwards).
function at(deg, r) {
  const a = (deg * Math.PI) / 180;
  return [r * Math.sin(a), -r * Math.cos(a)];
}

function arc(from, to, r) {
  const [x1, y1] = at(from, r);
  const [x2, y2] = at(to, r);
  const large = to - from > 180 ? 1 : 0;
  return `M${x1.toFixed(2)} ${y1.toFixed(2)}A${r} ${r} 0 ${large} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

export const wrap360 = (a) => ((a % 360) + 360) % 360;

/**
 * Draws the dial into svg. onPick(bearing) is called with the compass bearing
 * (0 to 360) under the pointer when the operator clicks or taps the dial.
 */
export function createDial(svg, onPick) {
  const face = el('g', { class: 'face' }, svg);
  el('circle', { r: RING, class: 'ring' }, face);
  // The range band: single coverage from 90° to 270° through south, the two
  // overlap zones (−90…0 and 360…450) north of it, end stops at 270 and 90.
  el('path', { d: arc(90, 270, RING + 12), class: 'band' }, face);
  el('path', { d: arc(270, 450, RING + 12), class: 'band overlap' }, face);
  for (const deg of [90, 270]) {
    const [x1, y1] = at(deg, RING + 5);
    const [x2, y2] = at(deg, RING + 19);
    el('line', { x1, y1, x2, y2, class: 'endstop' }, face);
  }
  for (let deg = 0; deg < 360; deg += 5) {
    const len = deg % 30 === 0 ? 14 : deg % 10 === 0 ? 9 : 5;
    const [x1, y1] = at(deg, RING);
    const [x2, y2] = at(deg, RING - len);
    el('line', { x1, y1, x2, y2, class: deg % 30 ? 'tick' : 'tick major' }, face);
    if (deg % 30 === 0) {
      const [x, y] = at(deg, RING + 30);
      el('text', { x, y, class: 'deg' }, face).textContent = deg;
    }
  }
  // The direction letters go on top of needle and target line (below).
  const letters = [];
  for (let i = 0; i < 8; i++) {
    const [x, y] = at(i * 45, RING - 32);
    letters.push([i, x, y, i % 2 ? 'dir' : 'dir cardinal']);
  }

  const targetLine = el('line', { x1: 0, y1: 0, x2: 0, y2: -RING, class: 'target-line' }, svg);
  const targetMark = el('path', { d: `M0 ${-RING + 2}l-8 -14h16z`, class: 'target-mark' }, svg);
  // The keyboard's aim: shown while the dial has the focus.
  const aimMark = el('path', { d: `M0 ${-RING - 4}l-6 -12h12z`, class: 'aim-mark' }, svg);
  aimMark.style.display = 'none';
  const needle = el('g', { id: 'needle', class: 'needle' }, svg);
  el('path', { d: `M0 ${-(RING - 6)}L7 0L0 16L-7 0z` }, needle);
  el('circle', { r: 5, class: 'hub' }, svg);
  const names = el('g', { class: 'names' }, svg);
  const nameTexts = letters.map(([, x, y, cls]) => el('text', { x, y, class: cls }, names));
  // The letters in the page's language (N, NO, O … or N, NE, E …).
  function relabel() {
    nameTexts.forEach((e, i) => (e.textContent = compassLetters()[i]));
  }
  relabel();
  for (const e of [targetLine, targetMark]) e.style.display = 'none';

  svg.addEventListener('click', (ev) => {
    const m = svg.getScreenCTM();
    if (!m) return;
    const p = new DOMPoint(ev.clientX, ev.clientY).matrixTransform(m.inverse());
    // The middle has no usable direction.
    if (Math.hypot(p.x, p.y) < 20) return;
    onPick(wrap360((Math.atan2(p.x, -p.y) * 180) / Math.PI));
  });

  // Keyboard: the arrow keys move the aim (5°, with Shift 1°), Enter turns
  // the mast to it.
  let aim = null;
  function setAim(bearing) {
    aim = wrap360(Math.round(bearing));
    aimMark.setAttribute('transform', `rotate(${aim})`);
    aimMark.style.display = '';
    svg.setAttribute('aria-valuenow', String(aim));
    svg.setAttribute('aria-valuetext', `${aim}°`);
  }
  svg.addEventListener('focus', () => setAim(aim ?? (Number.isFinite(wanted) ? wanted : 0)));
  svg.addEventListener('blur', () => (aimMark.style.display = 'none'));
  svg.addEventListener('keydown', (ev) => {
    const step = ev.shiftKey ? 1 : 5;
    const by = { ArrowRight: step, ArrowUp: step, ArrowLeft: -step, ArrowDown: -step }[ev.key];
    if (by !== undefined) {
      ev.preventDefault();
      setAim((aim ?? 0) + by);
    } else if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      if (aim !== null) onPick(aim);
    }
  });

  // The needle eases towards the last reading; interpolating the absolute
  // angle makes it turn the way the mast turns, also across north.
  const reduced = matchMedia('(prefers-reduced-motion: reduce)');
  let shown = null;
  let wanted = null;
  let last = 0;
  let frame = 0;
  function step(now) {
    const dt = Math.min(now - last, 100);
    last = now;
    shown += (wanted - shown) * (1 - Math.exp(-dt / 120));
    if (reduced.matches || Math.abs(wanted - shown) < 0.05) shown = wanted;
    needle.setAttribute('transform', `rotate(${shown.toFixed(2)})`);
    frame = shown === wanted ? 0 : requestAnimationFrame(step);
  }

  return {
    relabel,
    setHeading(angle) {
      wanted = angle;
      if (shown === null || !Number.isFinite(shown)) shown = angle;
      if (!frame) {
        last = performance.now();
        frame = requestAnimationFrame(step);
      }
    },
    setTarget(angle) {
      const show = Number.isFinite(angle);
      for (const e of [targetLine, targetMark]) {
        e.style.display = show ? '' : 'none';
        if (show) e.setAttribute('transform', `rotate(${wrap360(angle).toFixed(2)})`);
      }
    },
  };
}
