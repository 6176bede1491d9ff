#!/bin/bash
# Real satellite passes (tests/passes/passes.txt, computed with skyfield by
# tests/passes/make_passes.py) replayed in real time against kestrava-sim at
# 6°/s, the way Gpredict tracks: one connection, "P az el" then "p" every
# second. Each pass runs on a service of its own, all at once, the mast
# starting at park (180°) or, with START=rise, waiting at the rise point
# (20 s of the rise azimuth at elevation 0 first). Prints per pass the table
# tracking_passes_test prints on simulated time: the motor starts, the
# end-limit hits, the aims beyond an end limit, the largest swing of one run
# (how much further it turned the mast than the satellite moved meanwhile)
# in all and of the runs begun after the first minute, the error after the
# first minute (mean and max, while the satellite is 2° or more up) and the
# least largest error a 6°/s mast could keep, and the angle the mast ends at.
#
#   bench/track.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: PASSES (a comma list of pass names from the table; default
# three: a low one over north, one at 65°, one at 88°), START (park or rise).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
passes=${PASSES:-METEOR-20250314T181709,ISS-20250315T065151,SO-20250315T094759}
start=${START:-park}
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

python3 - "$sim" "$work" "$passes" "$start" "$here/tests/passes/passes.txt" <<'PY'
import math, os, re, socket, statistics, subprocess, sys, threading, time
sim, work, wanted, start, table = sys.argv[1], sys.argv[2], sys.argv[3].split(","), sys.argv[4], sys.argv[5]
SPEED = 6

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def load():
    passes, cur = {}, None
    for line in open(table):
        w = line.split()
        if not w or w[0].startswith("#"):
            continue
        if w[0] == "pass":
            cur = {"name": w[1], "maxel": float(w[3]), "rows": []}
        elif w[0] == "end":
            rows = cur["rows"]
            path = [rows[0][1]]
            for a, b in zip(rows, rows[1:]):
                path.append(path[-1] + math.remainder(b[1] - a[1], 360))
            cur["path"] = path
            passes[cur["name"]] = cur
        else:
            cur["rows"].append((float(w[0]), float(w[1]), float(w[2])))
    return passes

class Service:
    def __init__(self, name, angle):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        for f in ("server.key", "server.crt", "calibration.json"):
            os.symlink(os.path.join(work, f), os.path.join(self.dir, f))
        os.symlink(os.path.join(work, "web"), os.path.join(self.dir, "web"))
        self.trace = os.path.join(self.dir, "trace")
        self.log = os.path.join(self.dir, "service.log")
        self.rport = free_port()
        env = dict(os.environ, KESTRAVA_SIM_ANGLE=f"{angle}", KESTRAVA_SIM_SPEED=f"{SPEED}",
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

def runs(lines):
    """Motor runs from the pin trace: (start index, end index, start angle, end angle)."""
    out, level, cur = [], {17: 0, 27: 0}, None
    for i, (ms, pin, lv, angle) in enumerate((float(a), int(b), int(c), float(d)) for a, b, c, d in lines):
        if pin not in level:
            continue
        level[pin] = lv
        on = level[17] or level[27]
        if on and cur is None:
            cur = [i, None, angle, None]
        elif not on and cur is not None:
            cur[1], cur[3] = i, angle
            out.append(tuple(cur))
            cur = None
    return out

def best(path, speed):
    def feasible(e):
        frm = min(60, len(path) - 1)
        lo, hi = path[frm] - e, path[frm] + e
        for i in range(frm + 1, len(path)):
            for k in range(1, 11):
                a = path[i - 1] + (path[i] - path[i - 1]) * k / 10
                lo, hi = max(lo - speed / 10, a - e), min(hi + speed / 10, a + e)
                if lo > hi:
                    return False
        return True
    lo, hi = 0.0, 180.0
    for _ in range(30):
        mid = (lo + hi) / 2
        if feasible(mid): hi = mid
        else: lo = mid
    return hi

results = {}
def replay(p):
    rows, path = p["rows"], p["path"]
    svc = Service(p["name"], rows[0][1] if start == "rise" else 180)
    try:
        s = socket.create_connection(("127.0.0.1", svc.rport), timeout=10)
        f = s.makefile("rb")
        marks, errors = [], []
        pre = 20 if start == "rise" else 0
        t0 = time.monotonic()
        for sec in range(-pre, len(rows)):
            wait = t0 + sec + pre - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            t, az, el = rows[max(sec, 0)]
            if sec < 0:
                el = 0.0
            marks.append((len(svc.trace_lines()), max(sec, 0)))
            s.sendall(f"P {az:.2f} {el:.2f}\n".encode())
            f.readline()
            s.sendall(b"p\n")
            mast = float(f.readline())
            f.readline()
            if sec >= 60 and el >= 2:
                errors.append(abs(math.remainder(az - mast, 360)))
        s.close()
        time.sleep(5)  # the last start ends
        lines = svc.trace_lines()
        log = svc.log_text()
    finally:
        svc.stop()
    def second_at(index):
        sec = 0
        for n, t in marks:
            if n <= index: sec = t
        return sec
    swing = late = 0.0
    all_runs = runs(lines)
    for i0, i1, a0, a1 in all_runs:
        s0, s1 = second_at(i0), second_at(i1)
        excess = abs(a1 - a0) - abs(path[s1] - path[s0])
        swing = max(swing, excess)
        if s0 >= 60:
            late = max(late, excess)
    aims = [float(x) for x in re.findall(r"🎯 Neuer Zielwinkel: (-?[0-9.]+)°", log)]
    results[p["name"]] = dict(
        maxel=p["maxel"], sweep=path[-1] - path[0], starts=len(all_runs),
        limit=log.count("Endanschlag erreicht"), beyond=sum(1 for a in aims if a < -90 or a > 450),
        swing=swing, late=late, mean=statistics.mean(errors) if errors else 0,
        max=max(errors, default=0), best=best(path, SPEED),
        end=float(lines[-1][3]) if lines else math.nan,
        story=[l[20:] for l in log.splitlines() if "🛰" in l])

table_passes = load()
chosen = [table_passes[n] for n in wanted if n in table_passes]
missing = [n for n in wanted if n not in table_passes]
if missing:
    sys.exit(f"no such pass in the table: {', '.join(missing)}")
longest = max(len(p["rows"]) for p in chosen)
print(f"service: {sim} ({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}); "
      f"mast at {SPEED}°/s, starting at {'the rise point' if start == 'rise' else 'park (180°)'}; "
      f"{len(chosen)} passes at once, about {(longest + 30) // 60 + 1} min", flush=True)
threads = [threading.Thread(target=replay, args=(p,)) for p in chosen]
for t in threads: t.start()
for t in threads: t.join()
print(f"{'pass':26} {'maxel':>5} {'sweep':>7} {'starts':>6} {'limit':>5} {'aims>':>5} {'swing':>7} "
      f"{'late':>7} {'err':>6} {'max':>6} {'best':>6} {'end':>7}")
for p in chosen:
    r = results.get(p["name"])
    if r is None:
        continue
    print(f"{p['name']:26} {r['maxel']:5.1f} {r['sweep']:7.1f} {r['starts']:6d} {r['limit']:5d} "
          f"{r['beyond']:5d} {r['swing']:7.1f} {r['late']:7.1f} {r['mean']:6.2f} {r['max']:6.2f} "
          f"{r['best']:6.2f} {r['end']:7.1f}")
print("swing: how much further one run turned the mast than the satellite moved meanwhile (late: "
      "runs begun after the first minute); errors in degrees after the first minute while the "
      "satellite is 2° or more up; best: the least a 6°/s mast could keep")
for p in chosen:
    r = results.get(p["name"])
    for line in (r or {}).get("story", []):
        print(f"  {p['name']}: {line}")
ok = all(r["limit"] == 0 and r["beyond"] == 0 and r["late"] <= 90
         for r in results.values())
print(f"Goals (no end-limit hit, no aim beyond a limit, no late swing over 90°): "
      f"{'met' if ok else 'NOT met'}")
PY
