#!/usr/bin/env bash
# The setup as a shop starts it with a double click: its pages on a virtual screen (Xvfb), driven
# by the keyboard (xdotool) — the welcome page, the installation, the finish page — in a fresh
# wine prefix over a configuration that asks for any free port. Checked by the result: ORVEX
# running and answering /login, the setup ended with 0. The finish page's browser checkbox is
# left on; wine's browser launcher is switched off in the prefix, so nothing opens.
# With SCREENSHOTS=folder (ImageMagick's import) each page is saved there to look at.
#
#   tests/windows/setup_gui_test.sh build-win/orvex.exe WORKDIR
set -u
exe=$(realpath "$1")
mkdir -p "$2"
work=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)

# Runs itself again on a display of its own (any free number: tests run side by side).
if [ -z "${ORVEX_GUI_INNER:-}" ]; then
  export ORVEX_GUI_INNER=1
  exec timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

failures=0
ok() { echo "OK   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
shot() { [ -n "${SCREENSHOTS:-}" ] && mkdir -p "$SCREENSHOTS" && import -window root "$SCREENSHOTS/$1.png"; }

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winebrowser.exe='
rm -rf "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1 && timeout 60 wineserver -w && wineserver -p
trap 'wineserver -k' EXIT

version=$(timeout 60 wine "$exe" version </dev/null 2>/dev/null | tr -d '\r')
"$root/tools/windows/make_setup.sh" "$exe" "$version" "$work/orvex-setup.exe" >/dev/null ||
  { fail "make_setup.sh" "Exit-Code $?"; exit 1; }

data=$WINEPREFIX/drive_c/ProgramData/ORVEX
mkdir -p "$data"
printf 'ORVEX_ADDR=127.0.0.1:0\r\nORVEX_DB=Daten\\orvex.db\r\nORVEX_UPDATE_DISABLED=true\r\nORVEX_BACKUP_DISABLED=true\r\n' \
  >"$data/orvex.conf"

# The setup's window; the title is the same on every page.
wine "$work/orvex-setup.exe" </dev/null >/dev/null 2>&1 &
setup_pid=$!
window=$(timeout 60 xdotool search --sync --name "ORVEX $version" | head -1)
[ -n "$window" ] || { fail "Fenster des Setups" "erschien nicht in 60 s"; exit 1; }
ok "Fenster des Setups"
shot 1-willkommen
xdotool windowactivate --sync "$window" 2>/dev/null
xdotool key --window "$window" Return  # "Installieren"

# The finish page comes once the service runs; until then the installation page shows.
port=""
for _ in $(seq 600); do
  port=$(tr -d '\r' 2>/dev/null <"$data/Daten/orvex.log" | sed -n 's/^[0-9/]* [0-9:]* Port \([0-9]*\)$/\1/p' | tail -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -n "$port" ]; then
  status=$(curl -s -o /dev/null -m 20 -w '%{http_code}' "http://127.0.0.1:$port/login")
  [ "$status" = 200 ] && ok "ORVEX antwortet nach der Installation" || fail "ORVEX antwortet" "Status $status"
else
  fail "ORVEX läuft" "kein Port in orvex.log"
fi
[ -f "$data/Daten/initial-admin-password.txt" ] && ok "Passwortdatei des ersten Admins" ||
  fail "Passwortdatei des ersten Admins" "fehlt"

# "Fertigstellen" ends the setup; its exit code is the installation's result. (For the
# screenshot only: the finish page follows the service's start by a moment.)
[ -n "${SCREENSHOTS:-}" ] && sleep 2 && shot 2-fertig
for _ in $(seq 100); do
  xdotool key --window "$window" Return 2>/dev/null
  for _ in $(seq 10); do kill -0 "$setup_pid" 2>/dev/null || break 2; sleep 0.1; done
done
if kill -0 "$setup_pid" 2>/dev/null; then
  fail "Setup endet mit Fertigstellen" "läuft noch"
  kill "$setup_pid"
else
  wait "$setup_pid"
  rc=$?
  [ "$rc" = 0 ] && ok "Setup endet mit 0" || fail "Setup endet mit 0" "Exit-Code $rc"
fi

[ "$failures" = 0 ]
