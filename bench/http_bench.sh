#!/usr/bin/env bash
# The stock pages over HTTP: GET /vehicles, /pinnwand, /dashboard and /vehicles.csv as a
# logged-in administrator with keep-alive, measured with wrk over loopback on generated stocks,
# each beside two baselines taken in the same run:
#   bare  - the page's SQL statements through the SQLite C API alone (bench_page_queries),
#   nginx - the same response bytes served as a static file by nginx on another loopback port.
# Then the small pages on an empty database (login page and stylesheet beside two pages of a
# logged-in user) under many connections, with the server's CPU time per request. Afterwards
# the server's peak resident memory during one CSV export of the largest stock.
#
#   bench/http_bench.sh [BUILD=build] [SIZES="1000 10000 50000"] [DURATION=5] [OUT=file.md]
#                       [SERVER_CPUS=1-14] [CLIENT_CPUS=0]
#
# SERVER_CPUS and CLIENT_CPUS (taskset lists) pin the servers (orvex, nginx, the bare tool) and
# wrk to separate cores; unset, nothing is pinned. Latency tails depend on what else shares a
# core with a request, so a run beside other work should pin both.
#
# Settings can also come from the environment. Installs wrk and nginx (bench/apt.txt) when
# they are missing, builds the server, the generator and the bare-query tool into BUILD, and
# writes the result tables to OUT (default: <build>/bench-http.md) as well as to stdout.
set -euo pipefail

USAGE="[BUILD=...] [SIZES=...] [DURATION=...] [OUT=...] [SERVER_CPUS=...] [CLIENT_CPUS=...]"
# shellcheck source=settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
SIZES=${SIZES:-1000 10000 50000}
DURATION=${DURATION:-5}
OUT=${OUT:-$B/bench-http.md}
# Command prefixes (taskset execs the program, so $! stays the server's own process id).
ON_SERVER_CPUS=()
ON_CLIENT_CPUS=()
[ -n "${SERVER_CPUS:-}" ] && ON_SERVER_CPUS=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && ON_CLIENT_CPUS=(taskset -c "$CLIENT_CPUS")
PAGES=(vehicles pinnwand dashboard vehicles.csv)
PASSWORD=bench-Passw0rd-$$
CONNS=8  # the concurrent run; the single-connection run gives the per-request times
# The small pages: the two public ones without a session, the others as the administrator.
SMALL_PAGES=(login static/style.css account dashboard)
SMALL_CONNS=32

# --- packages and build -----------------------------------------------------------------------
missing=()
for p in $(grep -v '^\s*#' "$ROOT/bench/apt.txt"); do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
  echo "Installiere: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# The benchmark tools are built only with ORVEX_TESTS.
grep -qs 'ORVEX_TESTS:BOOL=ON' "$B/CMakeCache.txt" || cmake -S "$ROOT" -B "$B" -G Ninja -DORVEX_TESTS=ON
cmake --build "$B" --target orvex orvex-gen bench_page_queries

# --- helpers ----------------------------------------------------------------------------------
WORK=$(mktemp -d /tmp/orvex-http-bench.XXXXXX)
chmod 755 "$WORK"  # nginx's workers run as another user when the script runs as root
SERVER_PID=
NGINX_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Runs wrk and prints "rps p50_ms p99_ms requests". A first second of the same load is not
# counted: it brings the server's threads, caches and allocator to their steady state, which
# is what the figures describe (the first requests after a start are slower).
run_wrk() {
  local conns=$1 threads=$2 url=$3
  shift 3
  local out
  "${ON_CLIENT_CPUS[@]}" wrk -t"$threads" -c"$conns" -d1s "$@" "$url" >/dev/null
  out=$("${ON_CLIENT_CPUS[@]}" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$@" "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "wrk: Antworten ohne 2xx für $url" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p50 p99 reqs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") $reqs"
}
# The bare statements of a page for half the duration: prints "median_us p99_us".
bare_run() {
  "${ON_SERVER_CPUS[@]}" "$B/bench/bench_page_queries" --db "$1" --page "$2" --seconds "$(awk -v d="$DURATION" 'BEGIN {print d / 2}')" |
    sed -E 's/.*median_us=([0-9.]+) p99_us=([0-9.]+).*/\1 \2/'
}
# The mean of the runs before and after the server's, which share the machine's load with it.
bare_mean() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%.1f %.1f", (x[1] + y[1]) / 2, (x[2] + y[2]) / 2 }'
}
vm() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # kB
# User plus system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_server() {
  local db=$1
  SERVER_PORT=$(free_port 18411)
  ORVEX_DB=$db ORVEX_ADDR=127.0.0.1:$SERVER_PORT ORVEX_BACKUP_DISABLED=true \
    ORVEX_UPDATE_DISABLED=true "${ON_SERVER_CPUS[@]}" "$B/orvex" >>"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  wait_port "$SERVER_PORT"
  local jar=$WORK/cookies
  rm -f "$jar"
  curl -sf -o /dev/null -c "$jar" --data-urlencode username=admin --data-urlencode "password=$PASSWORD" \
    "http://127.0.0.1:$SERVER_PORT/login"
  local token
  token=$(awk '$6 == "orvex_session" {print $7}' "$jar")
  [ -n "$token" ] || { echo "Anmeldung fehlgeschlagen" >&2; exit 1; }
  COOKIE="Cookie: orvex_session=$token"
}
stop_server() {
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# --- nginx on the captured bytes --------------------------------------------------------------
STATIC=$WORK/static
mkdir -p "$STATIC" "$WORK/nginx/logs"
NGINX_PORT=$(free_port 18511)
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 256; }
http {
  types { text/html html; text/csv csv; }
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $STATIC;
  }
}
EOF
"${ON_SERVER_CPUS[@]}" nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
wait_port "$NGINX_PORT"

# --- the run ----------------------------------------------------------------------------------
RESULTS=$WORK/results.txt
: >"$RESULTS"
LARGEST=0
for n in $SIZES; do
  db=$WORK/vehicles-$n.db
  "$B/bench/orvex-gen" --db "$db" --vehicles "$n" >/dev/null
  ORVEX_DB=$db ORVEX_INIT_ADMIN_PASSWORD=$PASSWORD "$B/orvex" init-admin >/dev/null
  ((n > LARGEST)) && LARGEST=$n
  start_server "$db"
  for page in "${PAGES[@]}"; do
    url=http://127.0.0.1:$SERVER_PORT/$page
    name=${page%.csv}
    ext=html
    [[ $page == *.csv ]] && ext=csv
    file=$n-$name.$ext
    # The bytes of one answer, for nginx; it also warms the server and the page cache.
    curl -sf -H "$COOKIE" -o "$STATIC/$file" "$url"
    chmod 644 "$STATIC/$file"
    bytes=$(stat -c %s "$STATIC/$file")
    echo "== $n $page ($bytes bytes)" >&2
    bare_before=$(bare_run "$db" "$name")
    read -r o_rps o_p50 o_p99 o_n <<<"$(run_wrk 1 1 "$url" -H "$COOKIE")"
    read -r oc_rps _ _ _ <<<"$(run_wrk $CONNS 2 "$url" -H "$COOKIE")"
    read -r g_rps g_p50 g_p99 _ <<<"$(run_wrk 1 1 "http://127.0.0.1:$NGINX_PORT/$file")"
    read -r gc_rps _ _ _ <<<"$(run_wrk $CONNS 2 "http://127.0.0.1:$NGINX_PORT/$file")"
    read -r b_p50 b_p99 <<<"$(bare_mean "$bare_before" "$(bare_run "$db" "$name")")"
    echo "$n $page $bytes $o_rps $o_p50 $o_p99 $o_n $oc_rps $g_rps $g_p50 $g_p99 $gc_rps $b_p50 $b_p99" \
      | tee -a "$RESULTS" >&2
  done
  stop_server
done

# The small pages on an empty database: only the administrator exists.
SMALL_RESULTS=$WORK/small.txt
: >"$SMALL_RESULTS"
ORVEX_DB=$WORK/empty.db ORVEX_INIT_ADMIN_PASSWORD=$PASSWORD "$B/orvex" init-admin >/dev/null
start_server "$WORK/empty.db"
for page in "${SMALL_PAGES[@]}"; do
  auth=(-H "$COOKIE")
  [[ $page == login || $page == static/* ]] && auth=()
  echo "== small $page" >&2
  curl -sf "${auth[@]}" -o /dev/null "http://127.0.0.1:$SERVER_PORT/$page"
  ticks_before=$(cpu_ticks "$SERVER_PID")
  read -r s_rps s_p50 s_p99 s_n <<<"$(run_wrk $SMALL_CONNS 4 "http://127.0.0.1:$SERVER_PORT/$page" "${auth[@]}")"
  ticks=$(($(cpu_ticks "$SERVER_PID") - ticks_before))
  echo "$page $s_rps $s_p50 $s_p99 $s_n $ticks" | tee -a "$SMALL_RESULTS" >&2
done
stop_server

# Peak memory of a fresh server over one CSV export of the largest stock: VmHWM (the resident
# high-water mark) after login and again after the whole download.
start_server "$WORK/vehicles-$LARGEST.db"
hwm_before=$(vm "$SERVER_PID" VmHWM)
rss_before=$(vm "$SERVER_PID" VmRSS)
csv_bytes=$(curl -sf -H "$COOKIE" -o /dev/null -w '%{size_download}' \
  "http://127.0.0.1:$SERVER_PORT/vehicles.csv")
hwm_after=$(vm "$SERVER_PID" VmHWM)
stop_server

# --- report -----------------------------------------------------------------------------------
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), wrk ${DURATION} s per figure, $(nproc) cores" \
    "($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load average before the" \
    "report: $(cut -d' ' -f1-3 /proc/loadavg); SQLite $(sqlite3 --version 2>/dev/null | cut -d' ' -f1);" \
    "servers on cores ${SERVER_CPUS:-any}, wrk on ${CLIENT_CPUS:-any}."
  echo
  echo "One connection (per-request time; requests/s = 1 / mean time). bare: the page's statements"
  echo "through the SQLite C API, the mean of the runs just before and just after the server's."
  echo
  echo "| vehicles | page | bytes | orvex req/s | orvex p50 ms | orvex p99 ms | p99 / p50 | bare p50 ms | bare p99 ms | bare p99 / p50 | nginx p50 ms | p50 × bare | p50 × nginx |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r n page bytes o_rps o_p50 o_p99 _ _ _ g_p50 _ _ b_p50 b_p99; do
    awk -v n="$n" -v page="/$page" -v bytes="$bytes" -v rps="$o_rps" -v p50="$o_p50" -v p99="$o_p99" \
      -v b50="$b_p50" -v b99="$b_p99" -v g50="$g_p50" 'BEGIN {
        printf "| %s | %s | %s | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.0f |\n",
          n, page, bytes, rps, p50, p99, p99 / p50, b50 / 1000, b99 / 1000, b99 / b50, g50,
          p50 / (b50 / 1000), p50 / g50 }'
  done <"$RESULTS"
  echo
  echo "$CONNS connections, 2 wrk threads (throughput):"
  echo
  echo "| vehicles | page | orvex req/s | nginx req/s | nginx / orvex |"
  echo "|---:|---|---:|---:|---:|"
  while read -r n page _ _ _ _ _ oc_rps _ _ _ gc_rps _ _; do
    awk -v n="$n" -v page="/$page" -v o="$oc_rps" -v g="$gc_rps" 'BEGIN {
      printf "| %s | %s | %.1f | %.1f | %.0f |\n", n, page, o, g, g / o }'
  done <"$RESULTS"
  echo
  echo "Small pages on an empty database, $SMALL_CONNS connections, 4 wrk threads; CPU: the server's"
  echo "user and system time over the run divided by the requests answered."
  echo
  echo "| page | req/s | × /login | p50 ms | p99 ms | CPU µs per request |"
  echo "|---|---:|---:|---:|---:|---:|"
  login_rps=$(awk '$1 == "login" {print $2}' "$SMALL_RESULTS")
  hz=$(getconf CLK_TCK)
  while read -r page rps p50 p99 n ticks; do
    awk -v page="/$page" -v rps="$rps" -v login="$login_rps" -v p50="$p50" -v p99="$p99" -v n="$n" \
      -v ticks="$ticks" -v hz="$hz" 'BEGIN {
        printf "| %s | %.0f | %.2f | %.2f | %.2f | %.0f |\n", page, rps, rps / login, p50, p99,
          ticks / hz * 1e6 / n }'
  done <"$SMALL_RESULTS"
  echo
  awk -v b="$hwm_before" -v r="$rss_before" -v a="$hwm_after" -v n="$LARGEST" -v bytes="$csv_bytes" 'BEGIN {
    printf "CSV export of %s vehicles (%s bytes), fresh server: resident %.1f MiB after login " \
      "(high-water mark %.1f MiB), high-water mark %.1f MiB after the export: growth %.1f MiB.\n",
      n, bytes, r / 1024, b / 1024, a / 1024, (a - b) / 1024 }'
} | tee "$OUT"
