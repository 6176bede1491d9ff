#!/bin/bash
# PWM timing under a flood of MQTT commands: a local Mosquitto, the service
# on the simulated rig in a long move, then N command messages at QoS 1 at
# once (mosquitto_pub -l), every one a target (the same as the move's, as a
# script repeating itself would send, so the motion itself stays the same).
# Prints the PWM period (rising edges of the enable line in the rig's pin
# trace) in a quiet stretch and during the flood, how long the broker took to
# hand the flood over, how many of the commands reached the core (the rest
# folded), and the service's CPU time.
#
#   bench/mqtt_flood.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: MESSAGES (default 1000).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
messages=${MESSAGES:-1000}
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for tool in "$mosquitto" mosquitto_pub mosquitto_sub openssl python3; do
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' \
  "$broker_port" >"$work/mosquitto.conf"
if [ "$(id -u)" = 0 ]; then echo "user root" >>"$work/mosquitto.conf"; fi
"$mosquitto" -c "$work/mosquitto.conf" 2>"$work/broker.log" &
pids+=($!)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"

port=$(free_port)
prefix=kestrava/bench
# From -80° towards 440° at 6°/s: the move lasts far longer than the run.
(cd "$work" && KESTRAVA_SIM_ANGLE=-80 KESTRAVA_SIM_SPEED=6 KESTRAVA_SIM_TRACE="$work/trace" \
  exec "$sim" -addr "127.0.0.1:$port" -mqtt "mqtt://127.0.0.1:$broker_port" -mqtt-prefix "$prefix" \
  2>"$work/service.log") &
service=$!
pids+=($service)
for _ in $(seq 200); do
  grep -q "📶 MQTT" "$work/service.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "📶 MQTT" "$work/service.log" || { cat "$work/service.log" >&2; exit 1; }

mosquitto_pub -p "$broker_port" -q 1 -t "$prefix/cmd/target" -m 440
sleep 2  # the ramp-up to full speed
quiet=$(wc -l <"$work/trace")
sleep 2.5  # a quiet stretch as long as the flood's, to compare with
before=$(wc -l <"$work/trace")
cpu_before=$(awk '{ print $14 + $15 }' "/proc/$service/stat")
python3 -c "import sys; sys.stdout.write('440\n' * int(sys.argv[1]))" "$messages" >"$work/flood"
t0=$(date +%s.%N)
mosquitto_pub -p "$broker_port" -q 1 -t "$prefix/cmd/target" -l <"$work/flood"
t1=$(date +%s.%N)
sleep 2  # what the service still works through, and as long again of motion
after=$(wc -l <"$work/trace")
cpu_after=$(awk '{ print $14 + $15 }' "/proc/$service/stat")

python3 - "$work/trace" "$quiet" "$before" "$after" "$t0" "$t1" "$messages" "$work/service.log" \
  "$cpu_before" "$cpu_after" "$sim" <<'PY'
import os, statistics, sys
trace, quiet, before, after, t0, t1, messages, log, cpu0, cpu1, sim = sys.argv[1:12]
quiet, before, after, messages = int(quiet), int(before), int(after), int(messages)
lines = open(trace).read().splitlines()

def periods(chunk):
    rises = [float(ms) for ms, pin, level, _ in (l.split() for l in chunk) if pin == "22" and level == "1"]
    return [b - a for a, b in zip(rises, rises[1:])]

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]

def show(name, ps):
    if not ps:
        print(f"{name}: no PWM periods")
        return
    print(f"{name}: mean {statistics.mean(ps):.3f} ms, p50 {pct(ps, 50):.3f}, p99 {pct(ps, 99):.3f}, "
          f"max {max(ps):.3f} ({len(ps)} periods)")

quiet = periods(lines[quiet:before])
flood = periods(lines[before:after])
text = open(log).read()
# The core folds a repeated line into "(N× wiederholt)".
line = "🎯 Neuer Zielwinkel: 440.0°"
taken = sum(1 + (int(l.split(" (")[1].split("×")[0]) if "wiederholt" in l else 0)
            for l in text.splitlines() if line in l) - 1  # the move's own first target
tick = os.sysconf("SC_CLK_TCK")
print(f"service: {sim} ({os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f})")
print(f"flood: {messages} target messages at QoS 1, handed over by the broker in "
      f"{(float(t1) - float(t0)) * 1000:.0f} ms; commands that reached the core: {taken} "
      f"(the rest folded); service CPU during the flood and 2 s after: "
      f"{(int(cpu1) - int(cpu0)) * 1000 / tick:.0f} ms")
show("PWM period before the flood (2.5 s)", quiet)
show("PWM period during the flood and 2 s after", flood)
PY
