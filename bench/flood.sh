#!/bin/bash
# The service under connection floods while an operator's client keeps
# asking /version from another address: the share of its requests that got
# through under each flood, and the service's resident memory idle, at the
# peak of the floods and after them.
#
#   bench/flood.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds per flood, default 30).
#
# Floods, all from 127.0.0.1 (the operator is 127.0.0.2):
#   slow body  300 connections, each a request whose body comes 10 bytes per 5 s
#   silent     ~60 new TCP connections per second that never say anything
#   keep-alive 400 TLS connections from 16 addresses, one request each, then held
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-30}
for tool in openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$sim" ] || { echo "no service binary at $sim" >&2; exit 1; }

work=$(mktemp -d)
kpid=
cleanup() {
  [ -n "$kpid" ] && kill "$kpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"
(cd "$work" && exec "$sim" -addr "127.0.0.1:$port" 2>"$work/service.log") &
kpid=$!

python3 - "$port" "$kpid" "$duration" <<'PY'
import socket, ssl, sys, threading, time

port, pid, duration = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0

def tls(src, timeout=5):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(src, 0))
    return ctx.wrap_socket(raw)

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
    ok = total = 0
    end = time.time() + seconds
    while time.time() < end:
        total += 1
        ok += version_ok()
        time.sleep(0.25)
    return ok, total

def slow_body(n):
    held = []
    def one():
        while not stop.is_set():
            try:
                s = tls("127.0.0.1")
                s.sendall(b"POST /version HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
                while not stop.is_set():
                    s.sendall(b"x" * 10)
                    stop.wait(5)
            except Exception:
                stop.wait(0.5)
    for _ in range(n):
        t = threading.Thread(target=one, daemon=True)
        t.start()
        held.append(t)

def silent(rate):
    socks = []
    while not stop.is_set():
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except Exception:
            pass
        socks = socks[-600:]
        stop.wait(1 / rate)

def keep_alive(n, hosts):
    socks = []
    def run():
        for i in range(n):
            if stop.is_set():
                break
            try:
                s = tls(f"127.0.1.{1 + i % hosts}")
                s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")
                s.recv(4096)
                socks.append(s)
            except Exception:
                pass
        stop.wait()
        for s in socks:
            s.close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t

time.sleep(1)
idle = rss_mb()
print(f"resident memory idle: {idle:.1f} MB")
threading.Thread(target=watch_memory, daemon=True).start()

floods = [
    ("slow body (300 connections)", lambda: slow_body(300)),
    ("silent TCP (~60 connections/s)", lambda: threading.Thread(target=silent, args=(60,), daemon=True).start()),
    ("keep-alive (400 from 16 addresses)", lambda: keep_alive(400, 16)),
]
for name, start in floods:
    stop.clear()
    threading.Thread(target=watch_memory, daemon=True).start()
    start()
    time.sleep(2)
    ok, total = probe(duration)
    stop.set()
    print(f"{name:38s} operator's /version: {ok}/{total} = {100 * ok / max(total, 1):.1f} %")
    time.sleep(3)
time.sleep(3)
print(f"resident memory at the peak of the floods: {peak[0]:.1f} MB")
print(f"resident memory after the floods: {rss_mb():.1f} MB")
PY
