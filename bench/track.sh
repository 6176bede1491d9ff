#!/bin/bash
# Satellite passes replayed in real time against kestrava-sim at 6°/s, the
# way Gpredict tracks: one connection, "P az el" then "p" every second.
# Prints per pass the motor starts, the reversals (a run begun after the
# first minute that turns the other way than the one before it, or a change
# of direction during a run), the tracking error after
# the first minute (mean, p95, max), the largest swing of one run begun
# after the first minute, and the angle the mast ends at.
#
# Passes (a satellite crossing the sky on a straight line, azimuth fastest
# in the middle): over north, 300° → 0° → 60° in 10 min; then, 60 s after it
# ended, east, 30° → 90° → 150° in 10 min; on a second service at the same
# time, over south, 100° → 180° → 260° in 11 min. About 22 min in all.
#
#   bench/track.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: PASSES (a comma list of north, east, south; default all).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
passes=${PASSES:-north,east,south}
for tool in openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$sim" ] || { echo "no service binary at $sim" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"

python3 - "$sim" "$work" "$passes" <<'PY'
import math, os, socket, statistics, subprocess, sys, threading, time
sim, work, wanted = sys.argv[1], sys.argv[2], sys.argv[3].split(",")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Service:
    def __init__(self, name):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        for f in ("server.key", "server.crt", "calibration.json"):
            os.symlink(os.path.join(work, f), os.path.join(self.dir, f))
        os.symlink(os.path.join(work, "web"), os.path.join(self.dir, "web"))
        self.trace = os.path.join(self.dir, "trace")
        self.log = os.path.join(self.dir, "service.log")
        self.rport = free_port()
        env = dict(os.environ, KESTRAVA_SIM_ANGLE="180", KESTRAVA_SIM_SPEED="6",
                   KESTRAVA_SIM_TRACE=self.trace)
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen(
                [sim, "-addr", f"127.0.0.1:{free_port()}", "-rotctld", f"127.0.0.1:{self.rport}"],
                cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=err)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.rport), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    sys.exit("the service did not start:\n" + open(self.log).read())
                time.sleep(0.1)

    def trace_lines(self):
        try:
            with open(self.trace) as f:
                return [l.split() for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    def log_text(self):
        return open(self.log, errors="replace").read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

class Pass:
    def __init__(self, name, middle, half, seconds, sense=1):
        self.name, self.middle, self.half, self.seconds, self.sense = name, middle, half, seconds, sense
    def az(self, t):
        x = (2 * t / self.seconds - 1) * math.tan(math.radians(self.half))
        a = (self.middle + self.sense * math.degrees(math.atan(x))) % 360
        return round(a, 2)
    def el(self, t):
        # Low at both ends, highest in the middle; only sent, never used.
        return round(2 + 28 * math.sin(math.pi * t / self.seconds), 2)

def runs(lines):
    """Motor runs from the pin trace: (start ms, end ms, direction, start angle, end angle)."""
    out, level, cur = [], {17: 0, 27: 0}, None
    for ms, pin, lv, angle in ((float(a), int(b), int(c), float(d)) for a, b, c, d in lines):
        if pin not in level:
            continue
        level[pin] = lv
        on = level[17] or level[27]
        if on and cur is None:
            cur = [ms, None, "left" if level[17] else "right", angle, None]
        elif not on and cur is not None:
            cur[1], cur[4] = ms, angle
            out.append(tuple(cur))
            cur = None
    return out

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

results = {}
def replay(svc, p):
    s = socket.create_connection(("127.0.0.1", svc.rport), timeout=10)
    f = s.makefile("rb")
    first = len(svc.trace_lines())
    log_at = len(svc.log_text())
    late_at, errors = None, []
    t0 = time.monotonic()
    for sec in range(int(p.seconds) + 1):
        wait = t0 + sec - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if sec == 60:
            late_at = len(svc.trace_lines())
        az = p.az(sec)
        s.sendall(f"P {az:.2f} {p.el(sec):.2f}\n".encode())
        f.readline()
        s.sendall(b"p\n")
        mast = float(f.readline())
        f.readline()
        if sec >= 60:
            errors.append(abs(math.remainder(az - mast, 360)))
    s.close()
    time.sleep(5)  # the last start ends
    lines = svc.trace_lines()
    all_runs = runs(lines[first:])
    late_ms = float(lines[late_at][0]) if late_at is not None and late_at < len(lines) else math.inf
    late_runs = [r for r in all_runs if r[0] >= late_ms]
    reversals = svc.log_text()[log_at:].count("Richtungswechsel")
    # A late run the other way than the late run before it; the first run,
    # to where the pass starts, may go either way.
    reversals += sum(1 for a, b in zip(late_runs, late_runs[1:]) if a[2] != b[2])
    swing = max((abs(r[4] - r[3]) for r in late_runs), default=0)
    end = float(lines[-1][3]) if lines else math.nan
    results[p.name] = (len(all_runs), reversals, statistics.mean(errors), pct(errors, 95),
                       max(errors), swing, end)

north = Pass("north (300 → 0 → 60, 10 min)", 0, 60, 600)
east = Pass("east (30 → 150, 10 min, 60 s after north)", 90, 60, 600)
south = Pass("south (100 → 180 → 260, 11 min)", 180, 80, 660)

def first_service():
    svc = Service("a")
    try:
        if "north" in wanted:
            replay(svc, north)
            if "east" in wanted:
                time.sleep(55)  # with the 5 s the last start had: 60 s without a position
        if "east" in wanted:
            replay(svc, east)
    finally:
        svc.stop()

def second_service():
    svc = Service("b")
    try:
        replay(svc, south)
    finally:
        svc.stop()

print(f"service: {sim} ({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}); "
      "mast at 6°/s, starting at 180°", flush=True)
threads = []
if "north" in wanted or "east" in wanted:
    threads.append(threading.Thread(target=first_service))
if "south" in wanted:
    threads.append(threading.Thread(target=second_service))
for t in threads: t.start()
for t in threads: t.join()
print(f"{'pass':44} {'starts':>6} {'reversals':>9} {'err mean':>8} {'p95':>6} {'max':>6} "
      f"{'late swing':>10} {'end':>7}")
for p in (north, east, south):
    if p.name in results:
        n, rev, mean, p95, mx, swing, end = results[p.name]
        print(f"{p.name:44} {n:6d} {rev:9d} {mean:8.2f} {p95:6.2f} {mx:6.2f} {swing:10.1f} {end:7.1f}")
print("errors in degrees after the first minute; the late swing is the largest one run "
      "begun after the first minute covered")
if north.name in results:
    n, rev, mean, p95, mx, swing, end = results[north.name]
    ok = n <= 15 and mx <= 5 and all(r[1] == 0 and r[5] <= 90 for r in results.values())
    print(f"Goals (north ≤ 15 starts with max error ≤ 5°; no reversal; no late swing over 90°): "
          f"{'met' if ok else 'NOT met'}")
PY
