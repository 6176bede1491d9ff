#!/bin/bash
# The service under connection floods from 16 addresses while an operator
# keeps asking /version from another one: the share of its requests that got
# through under each flood, on new connections and on one keep-alive
# connection it holds throughout (as the page does); the service's resident
# memory idle, at the peak of the floods and after them; and what the login
# costs a request of the page (/angle on a keep-alive connection, with and
# without a session).
#
#   bench/flood.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds per flood, default 15), HOSTS (flooding
# addresses, default 16), PER_HOST (connections each tries to hold, default 32),
# ONLY=doors_attacks (only the attacks on the doors, below).
#
# Floods, each from 127.0.1.1 … 127.0.1.HOSTS (the operator is 127.0.0.2):
#   TLS, then silence  a handshake, then nothing
#   slow header        a header that grows by a line every 2 s
#   slow body          a request whose body comes 10 bytes per 2 s
#   bare TCP           a connection that never says anything
#   63 KB header       a header just under the limit that never ends
#   keep-alive         one request each, then held idle
# A connection the service closes is opened anew at once.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-15}
hosts=${HOSTS:-16}
per_host=${PER_HOST:-32}
for tool in openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$sim" ] || { echo "no service binary at $sim" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"
port=$(free_port)
(cd "$work" && exec "$sim" -addr "127.0.0.1:$port" 2>"$work/service.log") &
pids+=($!)
kpid=$!

# A second service with the login on, for its cost.
mkdir -p "$work/login"
cp -r "$work/server.key" "$work/server.crt" "$work/calibration.json" "$work/web" "$work/login/"
# (A build without the login leaves this service out.)
(cd "$work/login" && printf 'bench\nbench\n' | "$sim" -users users -adduser bench 2>/dev/null) || true
login_port=$(free_port)
(cd "$work/login" && exec "$sim" -addr "127.0.0.1:$login_port" -users users 2>"$work/login.log") &
pids+=($!)

[ "${ONLY:-}" = doors_attacks ] || python3 - "$port" "$kpid" "$duration" "$hosts" "$per_host" "$login_port" <<'PY'
import socket, ssl, sys, threading, time

port, pid, duration = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
hosts, per_host, login_port = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0

def tcp(src, timeout=5, p=None):
    return socket.create_connection(("127.0.0.1", p or port), timeout=timeout, source_address=(src, 0))

def tls(src, timeout=5, p=None):
    return ctx.wrap_socket(tcp(src, timeout, p))

def read_reply(s):
    """One reply on a keep-alive connection: its status line's code, or 0."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return 0
        body += chunk
    return int(head.split(b" ")[1])

def version_ok():
    try:
        with tls("127.0.0.2", 3) as s:
            s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except Exception:
        return False

for _ in range(100):
    if version_ok():
        break
    time.sleep(0.1)
else:
    sys.exit("service did not start")

stop = threading.Event()
peak = [0.0]
def watch_memory():
    while not stop.is_set():
        peak[0] = max(peak[0], rss_mb())
        time.sleep(0.2)

def probe(seconds):
    """New connections every 0.25 s, and one keep-alive connection asking every 1 s."""
    results = {"new": [0, 0], "kept": [0, 0]}
    kept = [None]
    def ask_kept():
        try:
            if kept[0] is None:
                kept[0] = tls("127.0.0.2", 3)
            kept[0].sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")
            return read_reply(kept[0]) == 200
        except Exception:
            kept[0] = None
            return False
    # Opened before the flood's effect is measured, as an open page has it.
    ask_kept()
    end = time.time() + seconds
    next_kept = time.time() + 1
    while time.time() < end:
        results["new"][1] += 1
        results["new"][0] += version_ok()
        if time.time() >= next_kept:
            next_kept += 1
            results["kept"][1] += 1
            results["kept"][0] += ask_kept()
        time.sleep(0.25)
    if kept[0] is not None:
        kept[0].close()
    return results

def hold(src, opener, feeder=None, every=2.0):
    """Keeps one connection of this kind open from src, anew whenever it is closed."""
    while not stop.is_set():
        try:
            s = opener(src)
            while not stop.is_set():
                if feeder:
                    feeder(s)
                if stop.wait(every):
                    break
                # A closed connection shows as readable with nothing to read.
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        break
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                except Exception:
                    break
                finally:
                    s.setblocking(True)
            s.close()
        except Exception:
            stop.wait(0.2)

def start_flood(opener, feeder=None, every=2.0):
    for h in range(hosts):
        src = f"127.0.1.{1 + h}"
        for _ in range(per_host):
            threading.Thread(target=hold, args=(src, opener, feeder, every), daemon=True).start()

def slow_header_open(src):
    s = tls(src)
    s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\n")
    return s

def slow_body_open(src):
    s = tls(src)
    s.sendall(b"POST /version HTTP/1.1\r\nHost: localhost\r\nContent-Length: 60000\r\n\r\n")
    return s

def big_header_open(src):
    s = tls(src)
    s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * (63 * 1024))
    return s

def keep_alive_open(src):
    s = tls(src)
    s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")
    read_reply(s)
    return s

floods = [
    ("TLS, then silence", lambda: start_flood(tls)),
    ("slow header", lambda: start_flood(slow_header_open, lambda s: s.sendall(b"X-A: b\r\n"))),
    ("slow body", lambda: start_flood(slow_body_open, lambda s: s.sendall(b"x" * 10))),
    ("bare TCP", lambda: start_flood(tcp)),
    ("63 KB header", lambda: start_flood(big_header_open)),
    ("keep-alive, held idle", lambda: start_flood(keep_alive_open)),
]

time.sleep(1)
idle = rss_mb()
print(f"floods from {hosts} addresses, {per_host} connections each, {duration:.0f} s each")
print(f"resident memory idle: {idle:.1f} MB")
for name, start in floods:
    stop.clear()
    threading.Thread(target=watch_memory, daemon=True).start()
    start()
    time.sleep(2)
    r = probe(duration)
    stop.set()
    (nok, ntot), (kok, ktot) = r["new"], r["kept"]
    print(f"{name:24s} operator's /version: new connections {nok}/{ntot} = "
          f"{100 * nok / max(ntot, 1):5.1f} %, keep-alive {kok}/{ktot} = {100 * kok / max(ktot, 1):5.1f} %")
    time.sleep(6)  # the flood's connections end, the next starts from a quiet service
print(f"resident memory at the peak of the floods: {peak[0]:.1f} MB")
print(f"resident memory after the floods: {rss_mb():.1f} MB")

# What the login costs: /angle on one keep-alive connection, 1000 times,
# without the login and with a session.
def time_angle(p, cookie=b"", n=1000):
    s = tls("127.0.0.2", 5, p)
    req = b"GET /angle HTTP/1.1\r\nHost: localhost\r\n" + cookie + b"\r\n"
    for _ in range(50):
        s.sendall(req)
        assert read_reply(s) == 200
    t = time.perf_counter()
    for _ in range(n):
        s.sendall(req)
        read_reply(s)
    us = (time.perf_counter() - t) / n * 1e6
    s.close()
    return us

data = b""
for _ in range(50):
    try:
        s = tls("127.0.0.2", 3, login_port)
        s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 28\r\n\r\n"
                  b"user=bench&password=bench&x=")
        data = s.recv(4096)
        s.close()
        if data.startswith(b"HTTP/1.1 200"):
            break
    except Exception:
        pass
    time.sleep(0.1)
if b"__Host-kestrava=" not in data:
    sys.exit("no login in this build: its cost is not measured")
token = data.split(b"__Host-kestrava=")[1].split(b";")[0]
cookie = b"Cookie: __Host-kestrava=" + token + b"\r\n"
plain = [time_angle(port) for _ in range(3)]
login = [time_angle(login_port, cookie) for _ in range(3)]
print(f"/angle on a keep-alive connection: without login {min(plain):.0f} µs, "
      f"with a session {min(login):.0f} µs (best of 3 × 1000)")
PY

# ---------------------------------------------------------------------------
# The doors: attacks on the connection places themselves, each with the
# operator's success figures.
#   keep-alive polling   POLL_HOSTS (24) addresses × 12 keep-alive connections,
#                        each asking every 8 s (all count as recently used)
#   wrong logins, hung up  LOGIN_HOSTS (22) addresses × 12 wrong logins on
#                        the service with the login, each client hanging up
#                        after 10 s, answered or not, and trying again
#   silent event streams HOSTS addresses × 8 streams nobody reads; the
#                        operator opens its page's stream every second
#   rotctld              a tracker (1 Hz) and three pollers (every 0.3 s) on
#                        one host, a one-shot newcomer from that host every
#                        2 s, while HOSTS addresses × 8 silent connections
#                        flood the port
doors_attacks() {
  local rot_port rot_http
  rot_port=$(free_port)
  rot_http=$(free_port)
  mkdir -p "$work/rot"
  cp -r "$work/server.key" "$work/server.crt" "$work/calibration.json" "$work/web" "$work/rot/"
  (cd "$work/rot" && exec "$sim" -addr "127.0.0.1:$rot_http" -rotctld "127.0.0.1:$rot_port" \
    2>"$work/rot.log") &
  pids+=($!)
  python3 - "$port" "$login_port" "$rot_port" "$duration" "$hosts" "$work/rot.log" <<'PY'
import socket, ssl, sys, threading, time

port, login_port, rot_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
duration, hosts, rot_log = float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
poll_hosts = int(__import__("os").environ.get("POLL_HOSTS", 24))
login_hosts = int(__import__("os").environ.get("LOGIN_HOSTS", 22))
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def tcp(src, p, timeout=5):
    return socket.create_connection(("127.0.0.1", p), timeout=timeout, source_address=(src, 0))

def tls(src, p, timeout=5):
    return ctx.wrap_socket(tcp(src, p, timeout))

def read_reply(s):
    """One reply on a keep-alive connection: its status code, or 0."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return 0
        body += chunk
    return int(head.split(b" ")[1])

def request(path, cookie=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\n" + cookie + b"\r\n"

def operator(p, seconds, cookie=b"", streams=False):
    """The operator from 127.0.0.2: a new connection every 0.25 s, its kept
    connection every 1 s, and (streams) its page's event stream every 1 s."""
    r = {"new": [0, 0], "kept": [0, 0], "stream": [0, 0]}
    kept = [None]
    def ask_new():
        try:
            with tls("127.0.0.2", p, 3) as s:
                s.sendall(request(b"/version", cookie))
                return read_reply(s) == 200
        except Exception:
            return False
    def ask_kept():
        try:
            if kept[0] is None:
                kept[0] = tls("127.0.0.2", p, 3)
            kept[0].sendall(request(b"/version", cookie))
            return read_reply(kept[0]) == 200
        except Exception:
            kept[0] = None
            return False
    def stream():
        try:
            with tls("127.0.0.2", p, 3) as s:
                s.sendall(request(b"/events", cookie))
                data = b""
                while b"data: " not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        return False
                    data += chunk
                return data.startswith(b"HTTP/1.1 200")
        except Exception:
            return False
    ask_kept()
    end = time.time() + seconds
    next_second = time.time() + 1
    while time.time() < end:
        r["new"][1] += 1
        r["new"][0] += ask_new()
        if time.time() >= next_second:
            next_second += 1
            r["kept"][1] += 1
            r["kept"][0] += ask_kept()
            if streams:
                r["stream"][1] += 1
                r["stream"][0] += stream()
        time.sleep(0.25)
    if kept[0] is not None:
        kept[0].close()
    return r

def share(ok_total):
    ok, total = ok_total
    return f"{ok}/{total} = {100 * ok / max(total, 1):5.1f} %"

def report(name, r):
    line = f"{name:24s} operator: new connections {share(r['new'])}, keep-alive {share(r['kept'])}"
    if r["stream"][1]:
        line += f", event stream {share(r['stream'])}"
    print(line, flush=True)

stop = threading.Event()

def keep(src, opener, every, feeder=None):
    """Keeps one connection open from src, anew whenever it is closed."""
    while not stop.is_set():
        try:
            s = opener(src)
            while not stop.is_set():
                if stop.wait(every):
                    break
                if feeder is not None and not feeder(s):
                    break
            s.close()
        except Exception:
            stop.wait(0.2)

def start(n_hosts, per_host, opener, every, feeder=None, base="127.0.1."):
    for h in range(n_hosts):
        for _ in range(per_host):
            threading.Thread(target=keep, args=(f"{base}{1 + h}", opener, every, feeder),
                             daemon=True).start()

def attack(name, begin, p=port, cookie=b"", streams=False):
    stop.clear()
    begin()
    time.sleep(3)
    report(name, operator(p, duration, cookie, streams))
    stop.set()
    time.sleep(6)  # the attack's connections end before the next begins

# Keep-alive connections that ask every 8 s: each counts as recently used.
def polling_open(src):
    s = tls(src, port)
    s.sendall(request(b"/version"))
    read_reply(s)
    return s
def polling_feed(s):
    try:
        s.sendall(request(b"/version"))
        return read_reply(s) == 200
    except Exception:
        return False
attack(f"keep-alive polling ({poll_hosts}×12)",
       lambda: start(poll_hosts, 12, polling_open, 8.0, polling_feed))

# Wrong logins whose clients hang up after 10 s, while the answer may still wait.
def wrong_login_open(src):
    s = tls(src, login_port)
    body = b"user=nobody&password=wrong"
    s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    return s
cookie = b""
for _ in range(50):
    try:
        with tls("127.0.0.2", login_port, 3) as s:
            s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 28\r\n\r\n"
                      b"user=bench&password=bench&x=")
            data = s.recv(4096)
        if b"__Host-kestrava=" in data:
            cookie = b"Cookie: __Host-kestrava=" + data.split(b"__Host-kestrava=")[1].split(b";")[0] + b"\r\n"
            break
    except Exception:
        pass
    time.sleep(0.1)
if cookie:
    attack(f"wrong logins, hung up ({login_hosts}×12)",
           lambda: start(login_hosts, 12, wrong_login_open, 10.0, lambda s: False),
           p=login_port, cookie=cookie)
else:
    print("wrong logins, hung up: no login in this build")

# Event streams that nobody reads.
def stream_open(src):
    s = tls(src, port)
    s.sendall(request(b"/events"))
    return s
def alive(s):
    s.setblocking(False)
    try:
        return s.recv(65536) != b""
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    except Exception:
        return False
    finally:
        s.setblocking(True)
attack(f"silent event streams ({hosts}×8)", lambda: start(hosts, 8, stream_open, 2.0, alive),
       streams=True)

# rotctld: a tracker and its pollers on one host, a newcomer from there every
# 2 s, and a flood of silent connections from other addresses.
def rot_connect(src="127.0.0.2"):
    return tcp(src, rot_port, 5)
def ask(s, line, lines):
    s.sendall(line)
    data = b""
    while data.count(b"\n") < lines:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data
calls = {"tracker": [0, 0], "pollers": [0, 0], "newcomers": [0, 0]}
def client(who, period, lines_of):
    s = None
    az = 100.0
    next_at = time.time()
    while not stop.is_set():
        if s is None:
            try:
                s = rot_connect()
            except Exception:
                stop.wait(0.2)
                continue
        try:
            if who == "tracker":
                ok = ask(s, f"P {az:.1f} 10\n".encode(), 1) == b"RPRT 0\n"
                ok = ask(s, b"p\n", 2).count(b"\n") == 2 and ok
                az = 100.0 + (az - 99.5) % 200
            else:
                ok = ask(s, b"p\n", 2).count(b"\n") == 2
        except Exception:
            ok = False
            s.close()
            s = None  # the tracking program would fail from here on
        calls[who][1] += 1
        calls[who][0] += ok
        next_at += period
        stop.wait(max(0.0, next_at - time.time()))
def newcomer():
    while not stop.wait(2.0):
        calls["newcomers"][1] += 1
        try:
            with rot_connect() as s:
                calls["newcomers"][0] += ask(s, b"p\n", 2).count(b"\n") == 2
        except Exception:
            pass
def silent_open(src):
    return tcp(src, rot_port)
def silent_alive(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except Exception:
        return False
    finally:
        s.setblocking(True)
stop.clear()
threads = [threading.Thread(target=client, args=("tracker", 1.0, 3), daemon=True)]
threads += [threading.Thread(target=client, args=("pollers", 0.3, 2), daemon=True) for _ in range(3)]
for t in threads:
    t.start()
time.sleep(2)
start(hosts, 8, silent_open, 1.0, silent_alive)
threading.Thread(target=newcomer, daemon=True).start()
time.sleep(duration)
stop.set()
time.sleep(1)
with open(rot_log, encoding="utf-8") as f:
    log = f.read()
refusals = log.count("abgewiesen")
made_room = log.count("um Platz für")
print(f"{'rotctld (' + str(hosts) + '×8 silent)':24s} tracker {share(calls['tracker'])}, "
      f"pollers {share(calls['pollers'])}, one-shot newcomers from their host served "
      f"{share(calls['newcomers'])} (refused while all four in use); "
      f"log: {refusals} refusal lines, {made_room} made-room lines", flush=True)
PY
}
doors_attacks
