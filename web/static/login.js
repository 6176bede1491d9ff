// The login form: sends name and password to /login in the body (never in
// the address, which browsers and proxies keep), then opens the page. It
// speaks the page's language.
import { lang, serviceText, t } from './i18n.js';

document.documentElement.lang = lang;
document.title = t('loginTitle');
for (const e of document.querySelectorAll('[data-i18n]')) e.textContent = t(e.dataset.i18n);

const form = document.getElementById('login');
const message = document.getElementById('message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = form.querySelector('button');
  button.disabled = true;
  message.hidden = true;
  let text = t('noConnection');
  try {
    const body = new URLSearchParams(new FormData(form));
    let res = await fetch('login', { method: 'POST', body, cache: 'no-store' });
    // Too early after a failure (429), or too many logins at once (503): a
    // short wait is waited out here, a longer one is shown.
    for (let tries = 0; (res.status === 429 || res.status === 503) && tries < 3; tries++) {
      const wait = Number(res.headers.get('Retry-After'));
      if (!(wait >= 0 && wait <= 5)) break;
      await new Promise((resolve) => setTimeout(resolve, wait * 1000));
      res = await fetch('login', { method: 'POST', body, cache: 'no-store' });
    }
    if (res.ok) {
      localStorage.setItem('kestrava-login', '1');
      location.replace('./');
      return;
    }
    text = serviceText((await res.text()).trim()) || t('httpError', res.status);
  } catch {
    // no connection: the text above
  }
  message.textContent = text;
  message.hidden = false;
  button.disabled = false;
  document.getElementById('password').select();
});
