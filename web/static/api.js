// Calls of the rotator service. Every endpoint takes its parameters from the
// query string and answers JSON, plain text (errors) or nothing at all, so a
// call resolves to one shape for all of them and never throws.

const TIMEOUT_MS = 4000;

/**
 * @returns {Promise<{ok: boolean, status: number, text: string, code: string, data: any, etag: ?string}>}
 *   status 0 means the service could not be reached; text is the trimmed
 *   body (the error message for 4xx/5xx); code is the refusal's stable code
 *   (empty when the reply has none); data is the parsed JSON or null; etag is
 *   the reply's ETag, when it has one.
 */
export async function call(path, params = {}, { method = 'GET', body, headers = {} } = {}) {
  const url = new URL(path, location.href);
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
  let res;
  try {
    res = await fetch(url, { method, body, headers, cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT_MS) });
  } catch {
    return { ok: false, status: 0, text: 'Keine Verbindung zum Rotor', code: '', data: null };
  }
  if (res.status === 401) {
    // The login is on and this browser has no session (any more).
    localStorage.removeItem('kestrava-login');
    location.replace(new URL('login.html', location.href));
  }
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch {
    return { ok: false, status: 0, text: 'Verbindung abgebrochen', code: '', data: null };
  }
  let data = null;
  if (res.ok && text && (res.headers.get('Content-Type') || '').includes('json')) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  const code = res.headers.get('Kestrava-Code') || '';
  return { ok: res.ok, status: res.status, text, code, data, etag: res.headers.get('ETag') };
}
