// The mast's settings in the Advanced section: read from /settings when the
// section opens, changed there. Only the fields the operator changed are
// sent; a setting fixed by a start option is shown locked, and a brake line
// stored for the next start shows what is in effect now.
import { call } from './api.js';
import { lang, num, serviceText, t } from './i18n.js';

const form = document.getElementById('settings-form');
const msg = document.getElementById('settings-msg');
const RESTART = ['brake_pin', 'brake_active'];
let shown = null; // the last reply of /settings

function say(text, isError = false) {
  msg.textContent = text;
  msg.classList.toggle('error', isError);
}

const text = (v) => (typeof v === 'number' ? num(v, Number.isInteger(v) ? 0 : 1) : String(v));

function note(field, cls, content) {
  const label = field.closest('label');
  let n = label.querySelector('.note');
  if (!content) return n?.remove();
  if (!n) {
    n = document.createElement('span');
    label.append(n);
  }
  n.className = `note ${cls}`;
  n.textContent = content;
}

// `notesOnly`: the fields keep what the operator typed (a language switch).
function render(view, notesOnly = false) {
  shown = view;
  for (const field of form.elements) {
    if (!field.name) continue;
    const key = field.name;
    const option = view.fixed[key];
    // A fixed setting shows the option's value, which is in effect.
    if (!notesOnly) field.value = String(option ? view.running[key] : view.settings[key]);
    field.disabled = Boolean(option);
    if (option) note(field, 'fixed', t('settingFixed', option));
    else if (RESTART.includes(key) && view.settings[key] !== view.running[key]) {
      note(field, 'restart', t('settingRestart', text(view.running[key])));
    } else note(field, '', '');
  }
}

async function load() {
  const r = await call('settings');
  if (r.ok && r.data) render(r.data);
  else say(r.status === 0 ? t('noConnection') : serviceText(r.text, r.code) || t('error', r.status), true);
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!shown) return;
  const change = {};
  for (const field of form.elements) {
    if (!field.name || field.disabled) continue;
    if (!field.checkValidity()) {
      field.focus();
      return say(t('settingsBad', field.closest('label').querySelector('span').textContent), true);
    }
    const value = field.type === 'number' ? Number(field.value) : field.value;
    if (value !== shown.settings[field.name]) change[field.name] = value;
  }
  if (Object.keys(change).length === 0) return say(t('settingsUnchanged'));
  const r = await call('settings', {}, {
    method: 'POST',
    body: JSON.stringify(change),
    headers: { 'Content-Type': 'application/json' },
  });
  if (!(r.ok && r.data)) {
    return say(r.status === 0 ? t('noConnection') : serviceText(r.text, r.code) || t('error', r.status), true);
  }
  render(r.data);
  const restart = RESTART.some((k) => k in change);
  say(t(restart ? 'settingsSavedRestart' : 'settingsSaved'));
});

document.querySelector('details.advanced').addEventListener('toggle', (e) => {
  if (e.target.open) load();
});
// The notes follow the language switch (app.js relabels the rest).
document.getElementById('lang').addEventListener('click', () => {
  if (shown && lang) render(shown, true);
});
