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
    const res = await fetch('login', {
      method: 'POST',
      body: new URLSearchParams(new FormData(form)),
      cache: 'no-store',
    });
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
