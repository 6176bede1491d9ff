#!/bin/bash
# Trackers polling the network rotator protocol: 8 clients, each sending "p"
# ten times a second on its own connection, for 30 s with the mast standing
# and 30 s while it moves. Prints for each phase the converter's conversions
# per second (from the simulated rig's conversion file), the "p" latency
# (p50, p99) and, during the move, the PWM period (from the pin trace).
#
#   bench/rotctld_poll.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds per phase, default 30), CLIENTS (default 8).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-30}
clients=${CLIENTS:-8}
for tool in openssl python3 curl; do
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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
rport=$(free_port)
# From -80° towards 440° at 6°/s: the move lasts longer than its phase.
(cd "$work" && KESTRAVA_SIM_ANGLE=-80 KESTRAVA_SIM_SPEED=6 KESTRAVA_SIM_TRACE="$work/trace" \
  KESTRAVA_SIM_CONVERSIONS="$work/conversions" \
  exec "$sim" -addr "127.0.0.1:$port" -rotctld "127.0.0.1:$rport" \
  -rotctld-per-client "$clients" 2>"$work/service.log") &
pids+=($!)
for _ in $(seq 100); do
  curl -ks "https://127.0.0.1:$port/version" >/dev/null && break
  sleep 0.1
done
curl -ksf "https://127.0.0.1:$port/version" >/dev/null || { cat "$work/service.log" >&2; exit 1; }

python3 - "$rport" "$port" "$work" "$duration" "$clients" <<'PY'
import os, socket, statistics, subprocess, sys, threading, time
rport, port, work, duration, clients = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def lines(name):
    try:
        with open(os.path.join(work, name)) as f:
            return [l.split() for l in f.read().splitlines() if l.strip()]
    except FileNotFoundError:
        return []

def phase(name):
    latencies, errors = [], [0]
    stop = time.monotonic() + duration
    def client(k):
        s = socket.create_connection(("127.0.0.1", rport))
        f = s.makefile("rb")
        nxt = time.monotonic() + k * 0.1 / clients
        while True:
            nxt += 0.1
            now = time.monotonic()
            if now >= stop:
                break
            if nxt > now:
                time.sleep(nxt - now)
            t = time.monotonic()
            s.sendall(b"p\n")
            first = f.readline()
            if first.startswith(b"RPRT"):
                errors[0] += 1
                continue
            f.readline()
            latencies.append((time.monotonic() - t) * 1000)
        s.close()
    c0 = len(lines("conversions"))
    t0 = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()
    elapsed = time.monotonic() - t0
    conv = len(lines("conversions")) - c0
    print(f"{name}: {clients} clients polling p at 10 Hz for {elapsed:.1f} s: "
          f"{len(latencies) / elapsed:.0f} replies/s, {conv / elapsed:.1f} conversions/s, "
          f"p latency p50 {pct(latencies, 50):.2f} ms, p99 {pct(latencies, 99):.2f} ms"
          + (f", {errors[0]} error replies" if errors[0] else ""))
    return t0, elapsed

print(f"service: kestrava-sim ({os.cpu_count()} cores, "
      f"load average {os.getloadavg()[0]:.1f})")
phase("mast standing")
subprocess.run(["curl", "-ksf", f"https://127.0.0.1:{port}/settarget?angle=440"], check=True,
               stdout=subprocess.DEVNULL)
time.sleep(1.5)  # the ramp-up to full speed
trace_start = len(lines("trace"))
phase("mast moving")
# PWM period: the rising edges of the enable line (pin 22) during the phase.
rises = [float(r[0]) for r in lines("trace")[trace_start:] if r[1] == "22" and r[2] == "1"]
periods = [b - a for a, b in zip(rises, rises[1:])]
if periods:
    print(f"PWM period while polled: mean {statistics.mean(periods):.3f} ms, "
          f"p50 {pct(periods, 50):.3f}, p99 {pct(periods, 99):.3f}, max {max(periods):.3f} "
          f"({len(periods)} periods)")
else:
    print("PWM period: no enable edges in the trace")
PY
