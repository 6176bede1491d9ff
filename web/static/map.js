// Azimuthal equidistant world map centred on the own station. In this
// projection every great circle through the centre is a straight line, so
// beam and target directions are plain radial lines from the middle.
//
// The map libraries are loaded on demand: if they are missing the rest of
// the page still works and the map says so.

import { t } from './i18n.js';
import { isLocator, locatorCentre } from './locator.js';

const NS = 'http://www.w3.org/2000/svg';
const SIZE = 400;
const C = SIZE / 2;
const R = C - 6;
const BEAM_HALF_WIDTH = 15;

function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  parent.append(e);
  return e;
}

function ray(deg) {
  const a = (deg * Math.PI) / 180;
  return [C + R * Math.sin(a), C - R * Math.cos(a)];
}

const dot = (x, y, r) => `M${x - r} ${y}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;

async function loadWorld() {
  const [d3, topojson, topo] = await Promise.all([
    import('d3-geo'),
    import('topojson-client'),
    fetch('vendor/countries-110m.json').then((r) => (r.ok ? r.json() : Promise.reject(new Error(r.statusText)))),
  ]);
  const projection = d3.geoAzimuthalEquidistant().clipAngle(180 - 1e-3).translate([C, C]).scale(R / Math.PI);
  return {
    d3,
    projection,
    path: d3.geoPath(projection),
    land: topojson.feature(topo, topo.objects.land),
    borders: topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b),
  };
}

export function createMap(svg) {
  const layers = {};
  for (const name of ['sphere', 'grid', 'land', 'borders', 'beam', 'target', 'path', 'station', 'own']) {
    layers[name] = el('path', { class: `map-${name}`, id: `map-${name}` }, svg);
  }
  const label = el('text', { class: 'map-label', id: 'map-label' }, svg);
  const hint = el('text', { class: 'map-hint', x: C, y: C }, svg);

  let world = null;
  let failed = false;
  let centre = null;
  let remote = null;
  let heading = NaN;
  let target = NaN;

  function drawDirections() {
    const show = centre && Number.isFinite(heading);
    const [x1, y1] = ray(heading - BEAM_HALF_WIDTH);
    const [x2, y2] = ray(heading + BEAM_HALF_WIDTH);
    layers.beam.setAttribute('d', show ? `M${C} ${C}L${x1} ${y1}A${R} ${R} 0 0 1 ${x2} ${y2}z` : '');
    const [tx, ty] = ray(target);
    layers.target.setAttribute('d', centre && Number.isFinite(target) ? `M${C} ${C}L${tx} ${ty}` : '');
  }

  function draw() {
    for (const l of Object.values(layers)) l.setAttribute('d', '');
    label.textContent = '';
    hint.textContent = !centre ? t('mapEnterOwn') : failed ? t('mapMissing') : '';
    layers.sphere.setAttribute('d', dot(C, C, R));
    if (!centre) return;
    layers.own.setAttribute('d', dot(C, C, 4));
    drawDirections();
    if (!world) return;
    const { projection, path, d3 } = world;
    projection.rotate([-centre[0], -centre[1]]);
    layers.grid.setAttribute('d', path(d3.geoGraticule10()));
    layers.land.setAttribute('d', path(world.land));
    layers.borders.setAttribute('d', path(world.borders));
    if (!remote) return;
    layers.path.setAttribute('d', path({ type: 'LineString', coordinates: [centre, remote.at] }) || '');
    const p = projection(remote.at);
    if (!p) return;
    layers.station.setAttribute('d', dot(p[0], p[1], 5));
    label.setAttribute('x', p[0]);
    label.setAttribute('y', p[1] - 10);
    label.textContent = remote.name;
  }

  loadWorld().then(
    (w) => {
      world = w;
      draw();
    },
    () => {
      failed = true;
      draw();
    },
  );
  draw();

  return {
    redraw: draw,
    setCentre(loc) {
      centre = isLocator(loc) ? locatorCentre(loc) : null;
      draw();
    },
    setRemote(loc) {
      remote = isLocator(loc) ? { name: loc.slice(0, 6), at: locatorCentre(loc) } : null;
      draw();
    },
    /** Beam and target as compass bearings from the own station. */
    setDirections(headingDeg, targetDeg) {
      heading = headingDeg;
      target = targetDeg;
      drawDirections();
    },
  };
}
