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
# addresses, default 16), PER_HOST (connections each tries to hold, default 32).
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

python3 - "$port" "$kpid" "$duration" "$hosts" "$per_host" "$login_port" <<'PY'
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
