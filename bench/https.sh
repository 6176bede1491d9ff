#!/bin/bash
# HTTPS service against nginx on the same machine, certificate and files:
# keep-alive requests per second on /version and on the page's largest
# static file (32 connections), full TLS handshakes per second and per
# second of the server's CPU time (the figure that other load on the
# machine disturbs least), the service's CPU per handshake for each key
# exchange group (X25519, P-256; ffdhe2048 and ffdhe8192 refused), /angle latency at one client, resident memory
# idle, with 200 idle TLS connections and per connection, and wake-ups
# while idle.
#
#   bench/https.sh [path/to/kestrava-sim]     (default: build/kestrava-sim)
# Environment: DURATION (seconds per wrk run, default 10), THREADS (wrk threads, default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:-$here/build/kestrava-sim}")
duration=${DURATION:-10}
threads=${THREADS:-2}
for tool in wrk nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$sim" ] || { echo "no service binary at $sim" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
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

# The service's working directory, shared with nginx.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
mkdir -p "$work/web"
cp -r "$here/web/static" "$work/web/static"
printf '{\n  "min_voltage": 1,\n  "max_voltage": 3\n}' >"$work/calibration.json"
largest=$(cd "$work/web/static" && find . -type f -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)

kport=$(free_port)
# Every client here comes from 127.0.0.1: lift the per-client limit, as nginx has none.
(cd "$work" && KESTRAVA_SIM_PER_CLIENT=1000 exec "$sim" -addr "127.0.0.1:$kport" 2>"$work/service.log") &
kpid=$!
pids+=("$kpid")
for _ in $(seq 100); do
  curl -ks "https://127.0.0.1:$kport/version" >/dev/null && break
  sleep 0.1
done
version_json=$(curl -ks "https://127.0.0.1:$kport/version")
[ -n "$version_json" ] || { echo "service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

# nginx: as many workers as the service has I/O threads (one per core, at
# most 4), default TLS settings, the same JSON text for /version.
nport=$(free_port)
nworkers=$(nproc)
[ "$nworkers" -gt 4 ] && nworkers=4
mkdir -p "$work/nginx"
json_escaped=${version_json//\\/\\\\}
json_escaped=${json_escaped//\"/\\\"}
json_escaped=${json_escaped%$'\n'}
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nworkers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/web/static;
    location = /version { default_type application/json; return 200 "$json_escaped\n"; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 2>"$work/nginx/stderr" &
npid=$!
pids+=("$npid")
for _ in $(seq 50); do
  curl -ks "https://127.0.0.1:$nport/version" >/dev/null && break
  sleep 0.1
done

# Both must serve the same bytes, or the comparison means nothing.
for path in /version "/$largest"; do
  a=$(curl -ks "https://127.0.0.1:$kport$path" | md5sum)
  b=$(curl -ks "https://127.0.0.1:$nport$path" | md5sum)
  [ "$a" = "$b" ] || { echo "nginx and the service differ on $path" >&2; exit 1; }
done

rps() {  # url [extra wrk args]: requests per second
  local url=$1; shift
  wrk -t"$threads" -c32 -d"${duration}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() { printf '%-34s %12s %12s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }

# Full handshakes, one request each: "<per second> <per CPU second>", the
# CPU time being that of the processes given (all their threads).
handshakes() {  # url pid...
  local url=$1; shift
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c32 -d"${duration}s" -H 'Connection: close' "$url")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 }
    /Requests\/sec/ { rate = $2 }
    END { printf "%s %.1f\n", rate, (ticks > 0 ? n * hz / ticks : 0) }'
}
cpu_ticks() {  # pid...: user and system time in clock ticks
  cat $(printf '/proc/%s/stat ' "$@") | awk '{n += $14 + $15} END {print n}'
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
switches() {  # context switches of every thread of the process
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}

echo "service: $sim ($(nproc) cores; wrk: $threads threads, ${duration}s per run)"
sleep 1
rss_idle=$(rss_kb "$kpid")
s0=$(switches "$kpid")
sleep 5
s1=$(switches "$kpid")

printf '%-34s %12s %12s %8s\n' "" "kestrava" "nginx" "ratio"
row "keep-alive /version (req/s)" "$(rps "https://127.0.0.1:$kport/version")" \
  "$(rps "https://127.0.0.1:$nport/version")"
row "keep-alive /$largest (req/s)" "$(rps "https://127.0.0.1:$kport/$largest")" \
  "$(rps "https://127.0.0.1:$nport/$largest")"
read -r k_hs k_hs_cpu < <(handshakes "https://127.0.0.1:$kport/version" "$kpid")
# nginx's master only waits; its workers do the work.
read -r n_hs n_hs_cpu < <(handshakes "https://127.0.0.1:$nport/version" $(pgrep -P "$npid"))
row "full TLS handshakes (conn/s)" "$k_hs" "$n_hs"
row "full TLS handshakes (per CPU s)" "$k_hs_cpu" "$n_hs_cpu"

# The service's CPU per handshake by key exchange group: 200 handshakes
# each by openssl's client offering that group only. A group the service
# does not offer ends in a handshake failure: what that costs it.
group_cpu() {  # group
  local before after ok=0
  before=$(cpu_ticks "$kpid")
  for _ in $(seq 200); do
    if openssl s_client -connect "127.0.0.1:$kport" -groups "$1" </dev/null >/dev/null 2>&1; then
      ok=$((ok + 1))
    fi
  done
  after=$(cpu_ticks "$kpid")
  awk -v g="$1" -v ok="$ok" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "handshake CPU, group %-10s %6.2f ms each (%s)\n", g, ticks * 1000 / hz / 200,
      (ok == 200 ? "accepted" : ok == 0 ? "refused" : ok "/200 accepted") }'
}
for group in X25519 P-256 ffdhe2048 ffdhe8192; do group_cpu "$group"; done

# /angle at one client: its floor is the sensor's conversion time.
angle=$(wrk -t1 -c1 -d"${duration}s" --latency "https://127.0.0.1:$kport/angle")
echo "/angle at one client: median $(echo "$angle" | awk '$1 == "50%" {print $2}')," \
  "90% $(echo "$angle" | awk '$1 == "90%" {print $2}'), $(echo "$angle" | awk '/Requests\/sec/ {print $2}') req/s"

# 200 idle TLS connections, each after one request.
rss_before_held=$(rss_kb "$kpid")
python3 - "$kport" "$work/held" <<'EOF' &
import socket, ssl, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
for _ in range(200):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    s.sendall(b"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.recv(4096)
    conns.append(s)
open(flag, "w").close()
time.sleep(30)
EOF
holder=$!
pids+=("$holder")
for _ in $(seq 300); do [ -e "$work/held" ] && break; sleep 0.1; done
sleep 1
rss_held=$(rss_kb "$kpid")
kill "$holder" 2>/dev/null || true

echo "resident memory idle (before load): $((rss_idle / 1024)).$(((rss_idle % 1024) * 10 / 1024)) MB"
echo "resident memory with 200 idle TLS connections (after load): $((rss_held / 1024)).$(((rss_held % 1024) * 10 / 1024)) MB"
echo "resident memory per idle TLS connection: $(((rss_held - rss_before_held) / 200)) KB"
echo "context switches while idle for 5 s: $((s1 - s0))"
