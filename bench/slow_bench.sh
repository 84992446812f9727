#!/usr/bin/env bash
# Slow clients against the server: slowhttptest's slow header (slowloris), slow body and slow
# read attacks, each with 1,000 connections for 60 seconds, while a second client asks for
# GET /login every 200 ms. Reports that client's p50/p99 (a probe that fails or takes over 5 s
# counts as 5,000 ms) and the server's threads, descriptors and resident memory before, at
# the peak during, and 60 seconds after each attack.
#
#   bench/slow_bench.sh [BUILD=build] [CONNS=1000] [DURATION=60] [OUT=file.md] [ORVEX_BINARY=...]
#
# Installs slowhttptest (bench/apt.txt) when it is missing; writes the table to OUT (default:
# <build>/bench-slow.md) and to stdout.
set -euo pipefail

USAGE="[BUILD=...] [CONNS=...] [DURATION=...] [OUT=...]"
# shellcheck source=settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
CONNS=${CONNS:-1000}
# Seconds per attack. (Bash keeps the shell's age in SECONDS, so that name cannot be a setting.)
DURATION=${DURATION:-60}
AFTER=60
OUT=${OUT:-$B/bench-slow.md}

if ! command -v slowhttptest >/dev/null; then
  SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq slowhttptest
fi
# ORVEX_BINARY runs a server built elsewhere instead of building one in BUILD.
BIN=${ORVEX_BINARY:-$B/orvex}
[ -n "${ORVEX_BINARY:-}" ] || cmake --build "$B" --target orvex
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/orvex-slow-bench.XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(free_port 18511)
URL=http://127.0.0.1:$PORT

ORVEX_DB=$WORK/orvex.db ORVEX_ADDR=127.0.0.1:$PORT ORVEX_BACKUP_DISABLED=true ORVEX_UPDATE_DISABLED=true \
  ORVEX_INIT_ADMIN_PASSWORD=bench-Passw0rd "$BIN" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
wait_port "$PORT"

threads() { awk '$1 == "Threads:" {print $2}' "/proc/$SERVER_PID/status"; }
fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }
rss_mib() { awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$SERVER_PID/status"; }
sample() { echo "$(threads) $(fds) $(rss_mib)"; }

# One probe every 200 ms until the file $1 appears; times in ms, one a line, to $2.
probe() {
  local stop=$1 out=$2
  while [ ! -e "$stop" ]; do
    local t
    t=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' "$URL/login" || true)
    if [ "${t%% *}" = 200 ]; then awk -v s="${t#* }" 'BEGIN {printf "%.1f\n", s * 1000}' >>"$out"; else echo 5000 >>"$out"; fi
    sleep 0.2
  done
}
percentile() { sort -n "$1" | awk -v p="$2" '{a[NR] = $1} END {i = int(NR * p / 100 + 0.999); if (i < 1) i = 1; print a[i]}'; }

# Warm the server up: a few pages, so the "before" figures are those of a running server.
for _ in $(seq 20); do curl -s -o /dev/null "$URL/login"; curl -s -o /dev/null "$URL/static/style.css"; done

{
  echo "| Attack | login p50 ms | login p99 ms | probes | threads before / during / after | descriptors before / during / after | RSS MiB before / peak / after |"
  echo "|---|---|---|---|---|---|---|"
} >"$OUT"

attack() {
  local name=$1
  shift
  read -r t0 f0 r0 <<<"$(sample)"
  local stop=$WORK/stop-$name times=$WORK/times-$name
  rm -f "$stop" "$times"
  probe "$stop" "$times" &
  local probe_pid=$!
  slowhttptest "$@" -c "$CONNS" -r 200 -l "$DURATION" -p 5 >"$WORK/slow-$name.log" 2>&1 &
  local slow_pid=$!
  local tmax=0 fmax=0 rmax=0
  while kill -0 "$slow_pid" 2>/dev/null; do
    read -r t f r <<<"$(sample)"
    ((t > tmax)) && tmax=$t
    ((f > fmax)) && fmax=$f
    ((r > rmax)) && rmax=$r
    sleep 1
  done
  wait "$slow_pid" || true
  touch "$stop"
  wait "$probe_pid" || true
  # Back to the baseline within AFTER seconds?
  local back=""
  for s in $(seq "$AFTER"); do
    read -r t f r <<<"$(sample)"
    if [ -z "$back" ] && ((f <= f0 + 2)) && ((t == t0)); then back=$s; fi
    sleep 1
  done
  read -r t1 f1 r1 <<<"$(sample)"
  local n p50 p99
  n=$(wc -l <"$times")
  p50=$(percentile "$times" 50)
  p99=$(percentile "$times" 99)
  echo "| $name | $p50 | $p99 | $n | $t0 / $tmax / $t1 | $f0 / $fmax / $f1 (baseline after ${back:-–} s) | $r0 / $rmax / $r1 |" >>"$OUT"
}

attack "slow header (-H)" -H -i 10 -u "$URL/login"
attack "slow body (-B)" -B -i 10 -s 65536 -u "$URL/login"
attack "slow read (-X)" -X -k 3 -n 2 -w 1 -y 32 -z 32 -u "$URL/static/chart.umd.js"

cat "$OUT"
