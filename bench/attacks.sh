#!/bin/bash
# Cheap attacks on a station reachable from outside (the login on), while its
# operator, logged in, keeps asking /version from another address: the share
# of the operator's requests that got through on new connections and on one
# keep-alive connection it holds throughout, and the service's resident
# memory at each attack's peak.
#
#   bench/attacks.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds per attack, default 15), ATTACKS (only the
# attacks whose name holds this text).
#
# Attacks, each from many addresses in 127.0.1.0/24 (the operator is 127.0.0.2):
#   ffdhe8192 ClientHello  one recorded ClientHello offering only the
#                          finite-field group ffdhe8192, replayed from
#                          16 addresses x 6 threads: the attacker computes
#                          nothing, a service that accepts the group spends
#                          over 100 ms of CPU on each
#   header fields          10,000 tiny header fields, then a body that comes
#                          10 bytes per 2 s, 22 addresses x 12 connections
#   wrong logins           16 addresses x 12 threads logging in with wrong
#                          passwords as fast as they are answered; meanwhile
#                          the owner logs in once a second from its own
#                          address: how long that takes (on a 429 or 503 it
#                          tries once more after Retry-After, as a person would)
# First: resident memory per idle keep-alive connection (204 of them, from 17
# addresses).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-15}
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
(cd "$work" && printf 'owner-pw\nowner-pw\n' | "$sim" -users users -adduser owner >/dev/null 2>&1)

# The ClientHello to replay: what openssl's client sends offering ffdhe8192 only.
hello_port=$(free_port)
python3 - "$hello_port" "$work/hello.bin" "$work/listening" <<'PY' &
import socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(1)
open(sys.argv[3], "w").close()
srv.settimeout(30)
c, _ = srv.accept()
c.settimeout(10)
data = b""
while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
open(sys.argv[2], "wb").write(data)
PY
recorder=$!
for _ in $(seq 300); do [ -e "$work/listening" ] && break; sleep 0.1; done
timeout 30 openssl s_client -connect "127.0.0.1:$hello_port" -tls1_3 -groups ffdhe8192 \
  </dev/null >/dev/null 2>&1 || true
wait "$recorder"
[ -s "$work/hello.bin" ] || { echo "no ClientHello recorded" >&2; exit 1; }

port=$(free_port)
(cd "$work" && exec "$sim" -addr "127.0.0.1:$port" -users users 2>"$work/service.log") &
kpid=$!
pids+=("$kpid")

python3 - "$port" "$kpid" "$duration" "$work/hello.bin" <<'PY'
import multiprocessing, os, socket, ssl, statistics, sys, threading, time

port, pid, duration = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
hello = open(sys.argv[4], "rb").read()
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0

def tcp(src, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(src, 0))

def tls(src, timeout=5):
    return ctx.wrap_socket(tcp(src, timeout))

def read_reply(s):
    """One reply on a keep-alive connection: (status, header text, body), status 0 if none."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return 0, b"", b""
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
            return 0, b"", b""
        body += chunk
    return int(head.split(b" ")[1]), head, body

def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name:
            return v.strip().decode()
    return ""

def login(src, user, password, timeout=10):
    body = f"user={user}&password={password}".encode()
    with tls(src, timeout) as s:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        return read_reply(s)

statuses = {}
def owner_login():
    """Seconds until the owner is logged in, trying once more after a 429 or 503, and its cookie."""
    t = time.perf_counter()
    for _ in range(2):
        try:
            status, head, _ = login("127.0.0.2", "owner", "owner-pw", 30)
        except Exception:
            status, head = 0, b""
        statuses[status] = statuses.get(status, 0) + 1
        if status == 200:
            cookie = header(head, b"set-cookie").split(";")[0]
            return time.perf_counter() - t, cookie
        if status in (429, 503):
            time.sleep(float(header(head, b"retry-after") or 1))
    return None, None

for _ in range(100):
    _, cookie = owner_login()
    if cookie:
        break
    time.sleep(0.1)
else:
    sys.exit("service did not start")
auth = b"Cookie: " + cookie.encode() + b"\r\n"
ask = b"GET /version HTTP/1.1\r\nHost: localhost\r\n" + auth

def version_ok():
    try:
        with tls("127.0.0.2", 3) as s:
            s.sendall(ask + b"Connection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except Exception:
        return False

stop = threading.Event()
peak = [0.0]
def watch_memory():
    while not stop.is_set():
        peak[0] = max(peak[0], rss_mb())
        time.sleep(0.2)

def probe(seconds, also=None):
    """New connections every 0.25 s, one keep-alive connection asking every 1 s,
    and `also` (the owner's login), one after the other, beside them."""
    results = {"new": [0, 0], "kept": [0, 0]}
    probing = threading.Event()
    def repeat():
        while not probing.is_set():
            also()
            probing.wait(1)
    runner = threading.Thread(target=repeat, daemon=True)
    if also:
        runner.start()
    kept = [None]
    def ask_kept():
        try:
            if kept[0] is None:
                kept[0] = tls("127.0.0.2", 3)
            kept[0].sendall(ask + b"\r\n")
            return read_reply(kept[0])[0] == 200
        except Exception:
            kept[0] = None
            return False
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
    probing.set()
    if also:
        # The login under way when time is up counts too: the slowest are
        # the ones that would otherwise be left out.
        runner.join(70)
    if kept[0] is not None:
        kept[0].close()
    return results

def replay_hello(src):
    while not stop.is_set():
        try:
            with tcp(src, 5) as s:
                s.sendall(hello)
                s.recv(65536)  # the service's answer, an alert or its ServerHello
        except Exception:
            stop.wait(0.05)

fields = b"".join(b"a%d:b\r\n" % i for i in range(10000))
def header_fields(src):
    while not stop.is_set():
        try:
            s = tls(src, 5)
            s.sendall(b"POST /version HTTP/1.1\r\nHost: localhost\r\n" + fields +
                      b"Content-Length: 60000\r\n\r\n")
            while not stop.wait(2):
                s.sendall(b"x" * 10)
            s.close()
        except Exception:
            stop.wait(0.2)

attacker = {}
attacker_lock = threading.Lock()
def wrong_logins(src):
    n = 0
    while not stop.is_set():
        n += 1
        try:
            status = login(src, f"admin{n % 3}", f"guess{n}", 30)[0]
        except Exception:
            status = 0
            stop.wait(0.05)
        with attacker_lock:
            attacker[status] = attacker.get(status, 0) + 1

def start(target, hosts, per_host):
    for h in range(hosts):
        src = f"127.0.1.{1 + h}"
        for _ in range(per_host):
            threading.Thread(target=target, args=(src,), daemon=True).start()

owner_times = []
def owner_probe():
    seconds, _ = owner_login()
    owner_times.append(seconds)

attacks = [
    ("ffdhe8192 ClientHello", lambda: start(replay_hello, 16, 6), None),
    ("header fields", lambda: start(header_fields, 22, 12), None),
    ("wrong logins", lambda: start(wrong_logins, 16, 12), owner_probe),
]
if os.environ.get("ATTACKS"):
    attacks = [a for a in attacks if os.environ["ATTACKS"] in a[0]]

# Idle keep-alive connections: 17 addresses x 12, each after one request.
time.sleep(1)
before = rss_mb()
print(f"resident memory idle: {before:.1f} MB")
held = []
for h in range(17):
    for _ in range(12):
        s = tls(f"127.0.2.{1 + h}", 5)
        s.sendall(ask + b"\r\n")
        read_reply(s)
        held.append(s)
time.sleep(1)
after = rss_mb()
print(f"{len(held)} idle keep-alive connections: {after - before:.1f} MB, "
      f"{(after - before) * 1024 / len(held):.0f} KB each")
for s in held:
    s.close()
time.sleep(6)  # the connections end
print(f"attacks of {duration:.0f} s each")
def run_attack(begin, ended):
    """The attack in a process of its own, so that its threads do not slow the
    operator's client (one interpreter lock)."""
    begin()
    ended.wait()
    stop.set()
    if attacker:
        print(f"{'':22s} attackers' replies: " +
              ", ".join(f"{n} x {k or 'none'}" for k, n in sorted(attacker.items())), flush=True)

for name, begin, also in attacks:
    statuses.clear()
    stop.clear()
    peak[0] = 0.0
    threading.Thread(target=watch_memory, daemon=True).start()
    ended = multiprocessing.Event()
    child = multiprocessing.Process(target=run_attack, args=(begin, ended))
    child.start()
    time.sleep(2)
    r = probe(duration, also)
    ended.set()
    stop.set()
    (nok, ntot), (kok, ktot) = r["new"], r["kept"]
    print(f"{name:22s} operator's /version: new connections {nok}/{ntot} = "
          f"{100 * nok / max(ntot, 1):5.1f} %, keep-alive {kok}/{ktot} = "
          f"{100 * kok / max(ktot, 1):5.1f} %; memory peak {peak[0]:.1f} MB")
    if also:
        done = [t for t in owner_times if t is not None]
        replies = ", ".join(f"{n} x {k or 'none'}" for k, n in sorted(statuses.items()))
        if done:
            print(f"{'':22s} owner's login: {len(done)}/{len(owner_times)} logged in, "
                  f"median {statistics.median(done):.2f} s, slowest {max(done):.2f} s "
                  f"(replies: {replies})")
        else:
            print(f"{'':22s} owner's login: 0/{len(owner_times)} logged in (replies: {replies})")
    child.join(30)
    time.sleep(6)  # the attack's connections end, the next starts from a quiet service

PY
