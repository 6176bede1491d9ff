#!/bin/bash
# STOP under polling load: wrk -t2 -c64 on /angle for 15 s while a move to a
# target runs, and a STOP sent from its own connection in the middle of it.
# Prints the /angle replies per second and latency (p50, p99), the STOP
# reply time, how long after the STOP request the soft stop began and when
# the enable line stayed low (both from the simulated rig's pin trace), and
# the PWM period under the load.
#
#   bench/stop_under_load.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds of wrk, default 15), STOP_AT (seconds into
# the run when STOP is sent, default 8).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-15}
stop_at=${STOP_AT:-8}
for tool in wrk openssl python3 curl; do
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

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# From -80° towards 440° at 6°/s: the move lasts far longer than the run.
# Every client here comes from 127.0.0.1: lift the per-client connection limit.
(cd "$work" && KESTRAVA_SIM_PER_CLIENT=1000 KESTRAVA_SIM_ANGLE=-80 KESTRAVA_SIM_SPEED=6 KESTRAVA_SIM_TRACE="$work/trace" \
  exec "$sim" -addr "127.0.0.1:$port" 2>"$work/service.log") &
pids+=($!)
for _ in $(seq 100); do
  curl -ks "https://127.0.0.1:$port/version" >/dev/null && break
  sleep 0.1
done
curl -ksf "https://127.0.0.1:$port/version" >/dev/null || { cat "$work/service.log" >&2; exit 1; }

curl -ksf "https://127.0.0.1:$port/settarget?angle=440" >/dev/null
sleep 1.5  # the ramp-up to full speed

wrk -t2 -c64 -d"${duration}s" --latency "https://127.0.0.1:$port/angle" >"$work/wrk.txt" &
pids+=($!)
wrk_pid=$!
wrk_started=$(python3 -c 'import time; print(time.monotonic())')

python3 - "$port" "$work/trace" "$stop_at" "$wrk_started" >"$work/stop.txt" <<'PY'
import socket, ssl, sys, time
port, trace, stop_at, wrk_started = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])

# The trace counts milliseconds on the rig's steady clock, which is
# CLOCK_MONOTONIC like time.monotonic(). Watching new lines appear gives the
# rig's zero on that clock: a line is seen no earlier than it was written.
def trace_lines():
    with open(trace) as f:
        return f.read().splitlines()

time.sleep(max(0, wrk_started + stop_at - 1.0 - time.monotonic()))
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
# The handshake before the STOP (the service wants the first request within 5 s of it).
conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
zero = float("inf")
seen = len(trace_lines())
until = time.monotonic() + 1.0
while time.monotonic() < until:
    lines = trace_lines()
    now = time.monotonic()
    for line in lines[seen:]:
        zero = min(zero, now - float(line.split()[0]) / 1000)
    seen = len(lines)
    time.sleep(0.0002)

sent = time.monotonic()
conn.sendall(b"GET /rotate?dir=stop HTTP/1.1\r\nHost: localhost\r\n\r\n")
reply = b""
while b"\r\n\r\n" not in reply:
    chunk = conn.recv(4096)
    if not chunk:
        sys.exit("the service closed the STOP connection")
    reply += chunk
got = time.monotonic()
print(f"{(sent - zero) * 1000:.3f} {(got - sent) * 1000:.3f} {(wrk_started - zero) * 1000:.3f}")
PY
wait "$wrk_pid"
sleep 2.5  # the ramp-down and the handshake end

python3 - "$work/trace" "$work/stop.txt" "$work/wrk.txt" "$sim" <<'PY'
import statistics, sys
trace, stopf, wrkf, sim = sys.argv[1:5]
stop_ms, stop_reply_ms, wrk_ms = map(float, open(stopf).read().split())
wrk = open(wrkf).read()

def field(key):
    for line in wrk.splitlines():
        parts = line.split()
        if parts and parts[0] == key:
            return parts[1]
    return "n/a"

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]

enable = [(float(ms), int(level)) for ms, pin, level, _ in (l.split() for l in open(trace)) if pin == "22"]
rises = [ms for ms, level in enable if level == 1]
# Pulses: rising edge, width.
pulses = []
for (ms, level), nxt in zip(enable, enable[1:]):
    if level == 1 and nxt[1] == 0:
        pulses.append((ms, nxt[0] - ms))

under_load = [b - a for a, b in zip(rises, rises[1:]) if a >= wrk_ms and b <= stop_ms]
# The ramp-down holds the duty it found (100) for 80 ms, then 95: the first
# run of pulses 7.6 ms wide marks its second step.
first_drop = next(
    (ms for i, (ms, _) in enumerate(pulses)
     if ms > stop_ms and all(w < 7.75 for _, w in pulses[i:i + 4])),
    None)
low_at = enable[-1][0] if enable and enable[-1][1] == 0 else None

import os
print(f"service: {sim} ({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f})")
print(f"/angle under wrk -t2 -c64 while the mast moves: {field('Requests/sec:')} replies/s, "
      f"latency p50 {field('50%')}, p99 {field('99%')}")
errors = [l.strip() for l in wrk.splitlines() if "Non-2xx" in l or "Socket errors" in l]
if errors:
    print("wrk: " + "; ".join(errors))
print(f"STOP reply (own keep-alive connection, during the load): {stop_reply_ms:.1f} ms")
if first_drop is not None:
    print(f"soft stop began after the STOP request: {first_drop - 80 - stop_ms:.1f} ms "
          "(first duty step minus the ramp's 80 ms hold; the PWM takes a new duty at its next 8 ms period)")
else:
    print("soft stop: no ramp-down found in the trace")
if low_at is not None:
    print(f"enable low for good after the STOP request: {low_at - stop_ms:.0f} ms (ramp from 100: 1600 ms)")
if under_load:
    print(f"PWM period under the load: mean {statistics.mean(under_load):.3f} ms, "
          f"p50 {pct(under_load, 50):.3f}, p99 {pct(under_load, 99):.3f}, max {max(under_load):.3f} "
          f"({len(under_load)} periods)")
PY
