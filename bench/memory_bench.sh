#!/usr/bin/env bash
# The server's resident memory around two loads on a stock of 1,000 vehicles (a list page of
# some 3 MB): wrk with 64 keep-alive connections on /vehicles, then a slow-read attack (64
# connections that ask for /vehicles and take 16 bytes a second). For each: resident memory
# before, the peak during (sampled every 50 ms), after 10 and after 50 seconds of rest (the
# database pool closes connections idle for 30 s, looking every 15 s), and wrk's read errors.
#
#   bench/memory_bench.sh [BUILD=build] [SERVER=path to orvex] [DURATION=30] [VEHICLES=1000]
#
# SERVER measures another executable (an older build) with the same stock and tools.
set -euo pipefail

USAGE="[BUILD=...] [SERVER=...] [DURATION=...] [VEHICLES=...]"
# shellcheck source=settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
DURATION=${DURATION:-30}
VEHICLES=${VEHICLES:-1000}
SERVER=${SERVER:-$B/orvex}
PASSWORD=bench-Passw0rd-$$
command -v wrk >/dev/null || { echo "wrk fehlt (bench/apt.txt)" >&2; exit 1; }
cmake --build "$B" --target orvex orvex-gen >/dev/null

WORK=$(mktemp -d /tmp/orvex-mem-bench.XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
rss() { awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$SERVER_PID/status"; }  # MiB
# Samples the resident memory every 50 ms while process $1 runs; prints the peak in MiB.
peak_while() {
  local peak=0 now
  while kill -0 "$1" 2>/dev/null; do
    now=$(rss)
    ((now > peak)) && peak=$now
    sleep 0.05
  done
  echo "$peak"
}

db=$WORK/orvex.db
"$B/bench/orvex-gen" --db "$db" --vehicles "$VEHICLES" >/dev/null
ORVEX_DB=$db ORVEX_INIT_ADMIN_PASSWORD=$PASSWORD "$SERVER" init-admin >/dev/null
PORT=$(free_port 18611)
ORVEX_DB=$db ORVEX_ADDR=127.0.0.1:$PORT ORVEX_BACKUP_DISABLED=true ORVEX_UPDATE_DISABLED=true \
  "$SERVER" >>"$WORK/server.log" 2>&1 &
SERVER_PID=$!
wait_port "$PORT"
curl -sf -o /dev/null -c "$WORK/jar" --data-urlencode username=admin --data-urlencode "password=$PASSWORD" \
  "http://127.0.0.1:$PORT/login"
TOKEN=$(awk '$6 == "orvex_session" {print $7}' "$WORK/jar")
curl -sf -o /dev/null -H "Cookie: orvex_session=$TOKEN" "http://127.0.0.1:$PORT/vehicles"

echo "| load | RSS MiB before / peak / after 10 s / after 50 s | read errors |"
echo "|---|---|---|"
before=$(rss)
wrk -t4 -c64 -d"${DURATION}s" -H "Cookie: orvex_session=$TOKEN" "http://127.0.0.1:$PORT/vehicles" >"$WORK/wrk.txt" &
peak=$(peak_while $!)
wait $! || true
sleep 10
after10=$(rss)
sleep 40
errors=$(awk '/Socket errors/ {print $0}' "$WORK/wrk.txt")
echo "| wrk -c64 ${DURATION} s /vehicles | $before / $peak / $after10 / $(rss) | ${errors:-none} |"

before=$(rss)
python3 - "$PORT" "$TOKEN" "$DURATION" >/dev/null 2>&1 <<'EOF' &
import socket, sys, time
port, token, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
socks = []
for _ in range(64):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /vehicles HTTP/1.1\r\nHost: x\r\nCookie: orvex_session={token}\r\n\r\n".encode())
    socks.append(s)
end = time.time() + seconds
while time.time() < end:
    for s in socks:
        try:
            s.setblocking(False)
            s.recv(16)  # a trickle: 16 bytes a second per connection
        except OSError:
            pass
    time.sleep(1)
EOF
peak=$(peak_while $!)
sleep 10
after10=$(rss)
sleep 40
echo "| slow read, 64 connections, ${DURATION} s | $before / $peak / $after10 / $(rss) | $(grep -c 'langsame Leser' "$WORK/server.log" || true) shedder log lines |"
