#!/usr/bin/env bash
# orvex.exe under wine beside the Linux build, in one run on copies of one database: GET
# /vehicles at 1,000 vehicles as the logged-in administrator and GET /login, each with wrk on one
# keep-alive connection; password logins (POST /login, bcrypt cost 12) timed one by one with
# curl; the CPU time per request of the server process and, under wine, of the wineserver that
# carries its system calls; the size of both executables.
#
#   bench/win_bench.sh [BUILD=build] [WIN_EXE=build-win/orvex.exe] [VEHICLES=1000] [DURATION=5]
#                      [LOGINS=20] [OUT=file.md] [SERVER_CPUS=1] [CLIENT_CPUS=0]
#
# SERVER_CPUS and CLIENT_CPUS (taskset lists) pin the servers (and the wineserver) and the
# clients to separate cores; unset, nothing is pinned. Installs wrk (bench/apt.txt) when it is
# missing, builds orvex and orvex-gen into BUILD; WIN_EXE must exist (make windows). The wine
# prefix is made afresh in a temporary folder. Writes the table to OUT (default:
# <build>/bench-win.md) and to stdout.
set -euo pipefail

USAGE="[BUILD=...] [WIN_EXE=...] [VEHICLES=...] [DURATION=...] [LOGINS=...] [OUT=...] [SERVER_CPUS=...] [CLIENT_CPUS=...]"
# shellcheck source=settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
WIN_EXE=${WIN_EXE:-build-win/orvex.exe}
case $WIN_EXE in /*) ;; *) WIN_EXE=$ROOT/$WIN_EXE ;; esac
VEHICLES=${VEHICLES:-1000}
DURATION=${DURATION:-5}
LOGINS=${LOGINS:-20}
OUT=${OUT:-$B/bench-win.md}
ON_SERVER_CPUS=()
ON_CLIENT_CPUS=()
[ -n "${SERVER_CPUS:-}" ] && ON_SERVER_CPUS=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && ON_CLIENT_CPUS=(taskset -c "$CLIENT_CPUS")
PASSWORD=bench-Passw0rd-$$
[ -f "$WIN_EXE" ] || { echo "$WIN_EXE fehlt (make windows)" >&2; exit 1; }

missing=()
for p in wrk curl; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
grep -qs 'ORVEX_TESTS:BOOL=ON' "$B/CMakeCache.txt" || cmake -S "$ROOT" -B "$B" -G Ninja -DORVEX_TESTS=ON
cmake --build "$B" --target orvex orvex-gen

WORK=$(mktemp -d /tmp/orvex-win-bench.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
SERVER_PID=
WINESERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill -INT "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [ -n "$WINESERVER_PID" ] && wineserver -k 2>/dev/null && wait "$WINESERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Runs wrk on one connection and prints "rps p50_ms p99_ms requests"; a first second of the same
# load is not counted (threads, caches and allocator reach their steady state).
run_wrk() {
  local url=$1
  shift
  "${ON_CLIENT_CPUS[@]}" wrk -t1 -c1 -d1s "$@" "$url" >/dev/null
  local out
  out=$("${ON_CLIENT_CPUS[@]}" wrk -t1 -c1 -d"${DURATION}s" --latency "$@" "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "wrk: Antworten ohne 2xx für $url" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
    "$(awk '/requests in/ {print $1}' <<<"$out")"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_of() { local t=0; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }

# Starts a server ($1: linux or windows) on its copy of the database and logs in.
start_server() {
  local side=$1 db=$WORK/$1.db
  SERVER_PORT=$(free_port 18611)
  if [ "$side" = linux ]; then
    ORVEX_DB=$db ORVEX_ADDR=127.0.0.1:$SERVER_PORT ORVEX_BACKUP_DISABLED=true ORVEX_UPDATE_DISABLED=true \
      ORVEX_BEHIND_PROXY=true "${ON_SERVER_CPUS[@]}" "$B/orvex" >>"$WORK/$side.log" 2>&1 &
  else
    ORVEX_DB="Z:${db//\//\\}" ORVEX_ADDR=127.0.0.1:$SERVER_PORT ORVEX_BACKUP_DISABLED=true \
      ORVEX_UPDATE_DISABLED=true ORVEX_BEHIND_PROXY=true "${ON_SERVER_CPUS[@]}" wine "$WIN_EXE" \
      </dev/null >>"$WORK/$side.log" 2>&1 &
  fi
  SERVER_PID=$!
  for _ in $(seq 600); do
    port_free "$SERVER_PORT" || break
    sleep 0.1
  done
  login 10.9.0.1 >/dev/null || true
  local token
  token=$(sed -n 's/^Set-Cookie: orvex_session=\([^;]*\);.*/\1/Ip' "$WORK/headers" | tr -d '\r')
  [ -n "$token" ] || { echo "Anmeldung fehlgeschlagen" >&2; cat "$WORK/$side.log" >&2; exit 1; }
  COOKIE="Cookie: orvex_session=$token"
}
# Ctrl+C (wine turns SIGINT into CTRL_C_EVENT); a server that has not ended 15 s later is
# killed, and the report says so.
stop_server() {
  kill -INT "$SERVER_PID"
  for _ in $(seq 150); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "$1: did not end within 15 s after Ctrl+C" | tee -a "$WORK/stops.txt" >&2
    kill -KILL "$SERVER_PID"
  fi
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}
# One password login from the forwarded address $1 (the limiter allows five logins per address
# and minute); prints the seconds it took, the answer's header goes to $WORK/headers.
login() {
  "${ON_CLIENT_CPUS[@]}" curl -sf -o /dev/null -D "$WORK/headers" -w '%{time_total}' -H "X-Forwarded-For: $1" \
    --data-urlencode username=admin --data-urlencode "password=$PASSWORD" "http://127.0.0.1:$SERVER_PORT/login"
}

"$B/bench/orvex-gen" --db "$WORK/gen.db" --vehicles "$VEHICLES" >/dev/null
ORVEX_DB=$WORK/gen.db ORVEX_INIT_ADMIN_PASSWORD=$PASSWORD "$B/orvex" init-admin >/dev/null
sqlite3 "$WORK/gen.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
cp "$WORK/gen.db" "$WORK/linux.db"
cp "$WORK/gen.db" "$WORK/windows.db"

echo "== wine prefix" >&2
prefix_begin=$SECONDS
"${ON_SERVER_CPUS[@]}" wineboot -i >/dev/null 2>&1
wineserver -w
prefix_took=$((SECONDS - prefix_begin))
# Our own wineserver (in the foreground, so its CPU time can be read), kept for the whole run.
"${ON_SERVER_CPUS[@]}" wineserver -f -p &
WINESERVER_PID=$!

RESULTS=$WORK/results.txt
: >"$RESULTS"
for side in linux windows; do
  start_begin=$(date +%s.%N)
  start_server "$side"
  started=$(awk -v a="$start_begin" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  pids=("$SERVER_PID")
  [ "$side" = windows ] && pids+=("$WINESERVER_PID")
  for page in vehicles login; do
    auth=(-H "$COOKIE")
    [ "$page" = login ] && auth=()
    echo "== $side /$page" >&2
    url=http://127.0.0.1:$SERVER_PORT/$page
    curl -sf "${auth[@]}" -o /dev/null "$url"
    server_before=$(cpu_ticks "$SERVER_PID")
    all_before=$(ticks_of "${pids[@]}")
    read -r rps p50 p99 n <<<"$(run_wrk "$url" "${auth[@]}")"
    server_ticks=$(($(cpu_ticks "$SERVER_PID") - server_before))
    wine_ticks=$(($(ticks_of "${pids[@]}") - all_before - server_ticks))
    echo "$side /$page $rps $p50 $p99 $n $server_ticks $wine_ticks" | tee -a "$RESULTS" >&2
  done
  echo "== $side POST /login ×$LOGINS" >&2
  times=()
  for i in $(seq "$LOGINS"); do
    times+=("$(login "10.9.1.$i")")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {printf "%.1f", (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) * 1000}')
  echo "$side POST/login $median $started" | tee -a "$RESULTS" >&2
  stop_server "$side"
done

hz=$(getconf CLK_TCK)
linux_size=$(stat -c %s "$B/orvex")
win_size=$(stat -c %s "$WIN_EXE")
# Both builds carry their debug information; the sizes without it are what a shop copies.
strip -o "$WORK/orvex.stripped" "$B/orvex"
x86_64-w64-mingw32-strip -o "$WORK/orvex.exe.stripped" "$WIN_EXE"
linux_stripped=$(stat -c %s "$WORK/orvex.stripped")
win_stripped=$(stat -c %s "$WORK/orvex.exe.stripped")
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $(wine --version), wrk ${DURATION} s per figure on one" \
    "connection, $(nproc) cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load" \
    "average before the report: $(cut -d' ' -f1-3 /proc/loadavg); servers (and the wineserver) on" \
    "cores ${SERVER_CPUS:-any}, clients on ${CLIENT_CPUS:-any}; $VEHICLES vehicles (orvex-gen)."
  echo
  echo "| request | Linux p50 ms | Linux p99 ms | Linux req/s | Linux CPU µs/req | wine p50 ms | wine p99 ms | wine req/s | orvex.exe CPU µs/req | wineserver CPU µs/req | p50 wine / Linux |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for page in /vehicles /login; do
    read -r _ _ l_rps l_p50 l_p99 l_n l_ticks _ <<<"$(grep "^linux $page " "$RESULTS")"
    read -r _ _ w_rps w_p50 w_p99 w_n w_ticks w_wine <<<"$(grep "^windows $page " "$RESULTS")"
    awk -v page="GET $page" -v hz="$hz" -v lr="$l_rps" -v l50="$l_p50" -v l99="$l_p99" -v ln="$l_n" -v lt="$l_ticks" \
      -v wr="$w_rps" -v w50="$w_p50" -v w99="$w_p99" -v wn="$w_n" -v wt="$w_ticks" -v ww="$w_wine" 'BEGIN {
        printf "| %s | %.2f | %.2f | %.0f | %.0f | %.2f | %.2f | %.0f | %.0f | %.0f | %.1f |\n", page, l50, l99, lr,
          lt / hz * 1e6 / ln, w50, w99, wr, wt / hz * 1e6 / wn, ww / hz * 1e6 / wn, w50 / l50 }'
  done
  read -r _ _ l_login l_start <<<"$(grep '^linux POST/login ' "$RESULTS")"
  read -r _ _ w_login w_start <<<"$(grep '^windows POST/login ' "$RESULTS")"
  echo
  echo "Password login (POST /login, bcrypt cost 12, curl, median of $LOGINS): Linux $l_login ms," \
    "orvex.exe under wine $w_login ms. Start until the port answers: Linux $l_start s, wine $w_start s" \
    "(the prefix, made once before, took $prefix_took s)."
  echo
  awk -v l="$linux_size" -v w="$win_size" -v ls="$linux_stripped" -v ws="$win_stripped" 'BEGIN {
    printf "Executables as built (with debug information): orvex.exe %d bytes (%.1f MiB, everything linked in), " \
      "build/orvex %d bytes (%.1f MiB, with the system'"'"'s shared libraries beside it); stripped: orvex.exe %d bytes " \
      "(%.1f MiB), build/orvex %d bytes (%.1f MiB).\n", w, w / 1048576, l, l / 1048576, ws, ws / 1048576, ls, ls / 1048576 }'
  if [ -s "$WORK/stops.txt" ]; then
    echo
    sed 's/^/Stop: /' "$WORK/stops.txt"
  fi
} | tee "$OUT"
