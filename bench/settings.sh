# Sourced by the benchmark scripts: takes their KEY=VALUE arguments into the environment,
# sets ROOT (the repository) and B (the build folder, BUILD relative to ROOT unless absolute),
# and defines the helpers below.
# USAGE names the script's settings for the message on a wrong argument.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for arg in "$@"; do
  case $arg in
    *=*) export "${arg?}" ;;
    *) echo "Aufruf: $0 $USAGE" >&2; exit 2 ;;
  esac
done
BUILD=${BUILD:-build}
case $BUILD in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac

# --- helpers shared by the scripts ---------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The first free loopback port from $1 on.
free_port() {
  local p=$1
  while ! port_free "$p"; do p=$((p + 1)); done
  echo "$p"
}
# Polls until the port answers, at most about ten seconds.
wait_port() {
  for _ in $(seq 200); do
    port_free "$1" || return 0
    sleep 0.05
  done
  echo "Port $1 antwortet nicht" >&2
  return 1
}
# wrk's latency figure ("812.00us", "21.99ms", "1.20s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}
