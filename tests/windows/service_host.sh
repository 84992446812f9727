#!/usr/bin/env bash
# The real orvex.exe as a service under wine's service manager: "service install", "service
# start" (the login page answers on the port the server logs), "service stop" within 15 s,
# "service uninstall", and orvex.log beside the configuration file with the start-up and
# shutdown lines. Runs in the wine prefix of the caller (WINEPREFIX); prints one line per check
# and ends with status 1 when one failed.
#
#   tests/windows/service_host.sh build-win/orvex.exe
set -u
exe=$(realpath "$1")
failures=0
ok() { echo "OK   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "$(printf 'erwartet %q, war %q' "$3" "$2")"; fi; }
# A Linux path as Windows programs under wine name it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Runs orvex.exe with the arguments, bounded; prints its standard output without carriage
# returns and shows its log lines (standard error: notices such as a setting wine's service
# manager lacks) as such. The output goes through files: wine's own processes that a first
# call starts would keep a pipe open.
orvex() {
  timeout 120 wine "$exe" "$@" </dev/null >"$dir/out" 2>"$dir/err"
  local rc=$?
  tr -d '\r' <"$dir/out"
  tr -d '\r' <"$dir/err" | sed 's/^/     Log: /' >&2
  return $rc
}

dir=$(mktemp -d)
conf="$dir/orvex.conf"
log="$dir/orvex.log"
printf 'ORVEX_ADDR=127.0.0.1:0\r\nORVEX_DB=orvex.db\r\nORVEX_UPDATE_DISABLED=true\r\nORVEX_BACKUP_DISABLED=true\r\n' >"$conf"
cleanup() {
  orvex service uninstall >/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# Wine's service manager lacks the delayed automatic start (ERROR_INVALID_LEVEL): install
# passes over that one refusal with a notice, so both services exist right after it.
out=$(orvex -config "$(winpath "$conf")" service install)
rc=$?
check "service install" "$rc|$out" "0|Dienst ORVEX installiert.
Dienst ORVEXUpdate installiert."
[ "$rc" -eq 0 ] || exit 1

out=$(orvex service start)
check "service start" "$?|$out" "0|Dienst ORVEX gestartet."

# The service logs the port it was given; the login page answers there.
port=""
for _ in $(seq 600); do
  [ -f "$log" ] && port=$(tr -d '\r' <"$log" | sed -n 's/^[0-9/]* [0-9:]* Port \([0-9]*\)$/\1/p' | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  fail "Port in orvex.log" "$(cat "$log" 2>/dev/null)"
else
  ok "Port in orvex.log: $port"
  answer=$(timeout 30 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
      printf "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3 && cat <&3' _ "$port" | head -1 | tr -d '\r')
  check "GET /login beim Dienst" "$answer" "HTTP/1.1 200 OK"
fi

begin=$SECONDS
out=$(orvex service stop)
rc=$?
took=$((SECONDS - begin))
check "service stop" "$rc|$out" "0|Dienst ORVEX gestoppt."
if [ "$took" -lt 15 ]; then ok "service stop innerhalb von 15 s ($took s)"; else fail "service stop innerhalb von 15 s" "$took s"; fi

text=$([ -f "$log" ] && tr -d '\r' <"$log")
for line in ' lauscht auf 127.0.0.1:0 (DB orvex.db, Session-TTL 24h0m0s)' ' Shutdown...' \
            " das Passwort steht in "; do
  case "$text" in
    *"$line"*) ok "orvex.log:$line" ;;
    *) fail "orvex.log:$line" "$text" ;;
  esac
done
[ -s "$dir/initial-admin-password.txt" ] && ok "initial-admin-password.txt beim Dienst" ||
  fail "initial-admin-password.txt beim Dienst" "fehlt"

out=$(orvex service uninstall)
check "service uninstall" "$?|$out" "0|Dienst ORVEXUpdate entfernt.
Dienst ORVEX entfernt."
out=$(orvex service uninstall)
check "service uninstall ohne Dienste" "$?|$out" "0|Dienst ORVEXUpdate ist nicht installiert.
Dienst ORVEX ist nicht installiert."

[ "$failures" -eq 0 ]
