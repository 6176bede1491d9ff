#!/bin/bash
# Commands that meet in the rotator core: five situations, each on a freshly
# started simulated rig driven through the network rotator protocol (and the
# HTTPS page for the held motion). Prints one line of figures per situation,
# from the service's log, the rig's pin trace and /proc/<pid>/task.
#
#   parallel moves       100 connections send "P 250 0" at once (mast at 180°):
#                        move starts and PWM task starts logged in the next 5 s,
#                        peak thread count
#   manual during move   "P 250 0", 3 s later "M 8 0" (left): the reply, whether
#                        in1 (pin 17, left) went high after it, the angle change
#                        over the 3 s after it (negative: turned left)
#   hold repeats         /manual?dir=right&hold=1 every 300 ms for 3 s: soft
#                        stops and PWM task starts logged during the repeats
#   alternating targets  "P 100 0" and "P 300 0" in turn, 200 times 250 ms apart
#                        on one connection: forced stops, full-speed and soft
#                        stop lines, peak thread count
#   overlap              three starts at 30°/s: "K" from 416° with -park 0,
#                        "P 400 0" from 38.6°, "P -60 0" from 300°: whether the
#                        mast moved and where it stood once the motor stopped
#
#   bench/contention.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
for tool in openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$sim" ] || { echo "no service binary at $sim" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The rig the driver had running, should it have ended without stopping it.
  if [ -s "$work/rig" ]; then kill "$(cat "$work/rig")" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"

python3 - "$sim" "$work" <<'PY' &
import os, signal, socket, subprocess, sys, threading, time
sim, work = sys.argv[1], sys.argv[2]
runs = [0]

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

class Rig:
    """One start of the simulated rig in the scratch directory."""
    def __init__(self, angle, speed, args=()):
        runs[0] += 1
        self.log = os.path.join(work, f"service{runs[0]}.log")
        self.trace = os.path.join(work, f"trace{runs[0]}")
        self.port, self.rport = free_port(), free_port()
        # All its connections come from one address: it may hold them all.
        env = dict(os.environ, KESTRAVA_SIM_ANGLE=str(angle), KESTRAVA_SIM_SPEED=str(speed),
                   KESTRAVA_SIM_TRACE=self.trace, KESTRAVA_SIM_PER_CLIENT="32")
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen(
                [sim, "-addr", f"127.0.0.1:{self.port}", "-rotctld", f"127.0.0.1:{self.rport}", *args],
                cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        with open(os.path.join(work, "rig"), "w") as f:
            f.write(f"{self.proc.pid}\n")
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                sys.exit("the service ended at its start:\n" + open(self.log, errors="replace").read())
            try:
                socket.create_connection(("127.0.0.1", self.rport), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the service did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        open(os.path.join(work, "rig"), "w").close()

    def log_mark(self):
        return os.path.getsize(self.log)

    def log_count(self, mark, text):
        with open(self.log, "rb") as f:
            f.seek(mark)
            return f.read().decode(errors="replace").count(text)

    def trace_lines(self):
        try:
            with open(self.trace) as f:
                return [l.split() for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    def threads(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/task"))
        except OSError:
            return 0

class ThreadPeak:
    """Samples the rig's thread count every 5 ms while in use."""
    def __init__(self, rig):
        self.rig, self.peak, self.idle = rig, 0, rig.threads()
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.rig.threads())
            time.sleep(0.005)
    def __enter__(self):
        self.t.start()
        return self
    def __exit__(self, *exc):
        self.done.set()
        self.t.join()

class Rotctl:
    """One connection of the network rotator protocol."""
    def __init__(self, port, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.f = self.s.makefile("rb")
    def line(self):
        l = self.f.readline()
        if not l:
            raise ConnectionError("closed")
        return l.decode(errors="replace").rstrip("\n")
    def send(self, cmd):
        self.s.sendall(cmd.encode() + b"\n")
    def cmd(self, cmd):
        """A command whose reply is one line ("RPRT n", or the status flags)."""
        self.send(cmd)
        return self.line()
    def pos(self):
        self.send("p")
        first = self.line()
        if first.startswith("RPRT"):
            return float("nan")
        self.line()  # the elevation
        return float(first)
    def close(self):
        try:
            self.s.close()
        except OSError:
            pass

def wait_still(rig, conn, limit=60):
    """Waits until the motor has stopped: no motion in the status and no pin
    change for 1 s. The reading then, and whether it had to give up."""
    time.sleep(0.5)
    deadline = time.monotonic() + limit
    quiet, seen = 0, len(rig.trace_lines())
    while time.monotonic() < deadline:
        time.sleep(0.2)
        moving = "MOVING" in conn.cmd("s")
        now = len(rig.trace_lines())
        quiet = 0 if moving or now != seen else quiet + 1
        seen = now
        if quiet >= 5:
            return conn.pos(), False
    return conn.pos(), True

print(f"service: {sim} ({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f})", flush=True)

# a. Parallel moves.
rig = Rig(180, 6)
conns, failed = [], 0
for _ in range(100):
    try:
        conns.append(socket.create_connection(("127.0.0.1", rig.rport), timeout=10))
    except OSError:
        failed += 1
time.sleep(0.5)  # every connection accepted (or turned away) before the burst
barrier = threading.Barrier(len(conns) + 1)
replies = {"ok": 0, "other": 0, "closed": 0, "timeout": 0}
lock = threading.Lock()
def burst(s):
    barrier.wait()
    try:
        s.sendall(b"P 250 0\n")
        got = s.makefile("rb").readline().decode(errors="replace").strip()
        kind = "ok" if got == "RPRT 0" else "other" if got else "closed"
    except socket.timeout:
        kind = "timeout"
    except OSError:
        kind = "closed"
    with lock:
        replies[kind] += 1
workers = [threading.Thread(target=burst, args=(s,)) for s in conns]
for w in workers: w.start()
with ThreadPeak(rig) as peak:
    mark = rig.log_mark()
    barrier.wait()
    time.sleep(5)
for w in workers: w.join()
for s in conns: s.close()
print(f"parallel moves: 100 x 'P 250 0' at once: {replies['ok']} RPRT 0, {replies['other']} other replies, "
      f"{replies['closed'] + failed} closed unanswered, {replies['timeout']} timed out; in the next 5 s "
      f"{rig.log_count(mark, 'Starte Bewegung zum Zielwinkel')} move starts, "
      f"{rig.log_count(mark, 'PWM-Loop gestartet')} PWM task starts; "
      f"peak {peak.peak} threads (idle {peak.idle})", flush=True)
rig.stop()

# b. A manual motion during a move.
rig = Rig(180, 6)
c = Rotctl(rig.rport)
c.cmd("P 250 0")
time.sleep(3)
before = c.pos()
seen = len(rig.trace_lines())
t = time.monotonic()
reply = c.cmd("M 8 0")
reply_ms = (time.monotonic() - t) * 1000
time.sleep(3)
after = c.pos()
left = any(r[1] == "17" and r[2] == "1" for r in rig.trace_lines()[seen:])
c.close()
print(f"manual during a move: 'M 8 0' 3 s into 'P 250 0' from 180: reply {reply!r} in {reply_ms:.1f} ms, "
      f"in1 (pin 17, left) high after it: {'yes' if left else 'no'}, "
      f"angle change over the next 3 s: {after - before:+.2f}° ({before:.2f} -> {after:.2f})", flush=True)
rig.stop()

# c. Dead-man repeats over HTTPS.
rig = Rig(180, 6)
url = f"https://127.0.0.1:{rig.port}/manual?dir=right&hold=1"
for _ in range(100):
    if subprocess.run(["curl", "-ksf", "-m", "2", f"https://127.0.0.1:{rig.port}/version"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        break
    time.sleep(0.1)
mark = rig.log_mark()
codes = []
start = time.monotonic()
for k in range(10):
    time.sleep(max(0, start + k * 0.3 - time.monotonic()))
    r = subprocess.run(["curl", "-ks", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}", url],
                       capture_output=True, text=True)
    codes.append(r.stdout or "---")
time.sleep(max(0, start + 3 - time.monotonic()))
ok = sum(code == "200" for code in codes)
print(f"hold repeats: 10 x /manual?dir=right&hold=1 300 ms apart ({ok} x 200"
      + ("" if ok == 10 else ", others " + " ".join(x for x in codes if x != "200")) + "): during the 3 s "
      f"{rig.log_count(mark, 'Sanftes Stoppen gestartet')} soft stops, "
      f"{rig.log_count(mark, 'PWM-Loop gestartet')} PWM task starts", flush=True)
rig.stop()

# d. Alternating targets on one connection.
rig = Rig(180, 6)
c = Rotctl(rig.rport)
bad = 0
with ThreadPeak(rig) as peak:
    mark = rig.log_mark()
    start = time.monotonic()
    for k in range(200):
        time.sleep(max(0, start + k * 0.25 - time.monotonic()))
        if c.cmd("P 100 0" if k % 2 == 0 else "P 300 0") != "RPRT 0":
            bad += 1
    time.sleep(2)  # the last soft stops and handovers
c.close()
print(f"alternating targets: 200 x 'P 100 0'/'P 300 0' 250 ms apart"
      + (f" ({bad} replies not RPRT 0)" if bad else "") + ", until 2 s after the last: "
      f"{rig.log_count(mark, 'PWM-Loop reagiert nicht')} forced stops, "
      f"{rig.log_count(mark, 'Vollgas erreicht')} full-speed lines, "
      f"{rig.log_count(mark, 'Sanftes Stoppen gestartet')} soft stops; "
      f"peak {peak.peak} threads (idle {peak.idle})", flush=True)
rig.stop()

# e. Targets a turn apart from where the mast stands.
results = []
for angle, cmd, args in ((416, "K", ("-park", "0")), (38.6, "P 400 0", ()), (300, "P -60 0", ())):
    rig = Rig(angle, 30, args)
    c = Rotctl(rig.rport)
    reply = c.cmd(cmd)
    final, gave_up = wait_still(rig, c)
    pulses = sum(r[1] == "22" and r[2] == "1" for r in rig.trace_lines())
    c.close()
    rig.stop()
    moved = "yes" if pulses or abs(final - angle) > 0.05 else "no"
    results.append(f"'{cmd}' from {angle:g}" + (" (park 0)" if args else "")
                   + (f" reply {reply!r}" if reply != "RPRT 0" else "")
                   + f": moved {moved}, final {final:.2f}°" + (" (still moving after 60 s)" if gave_up else ""))
print("overlap: " + "; ".join(results), flush=True)
PY
pids+=($!)
wait "${pids[0]}"
