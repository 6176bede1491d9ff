// The logout button, shown once this browser has logged in (the session
// cookie itself is out of the page's reach).
const button = document.getElementById('logout');
if (button && localStorage.getItem('kestrava-login')) {
  button.hidden = false;
  button.addEventListener('click', async () => {
    try {
      await fetch('logout', { method: 'POST', cache: 'no-store' });
    } catch {
      // the session ends on the service's side at the latest after 30 idle days
    }
    localStorage.removeItem('kestrava-login');
    location.replace('login.html');
  });
}
