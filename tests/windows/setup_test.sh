#!/usr/bin/env bash
# The Windows setup under wine, as a shop and the update service run it: a silent first install
# over a configuration that is already there, a silent upgrade that keeps the data, an upgrade
# that fails (its exit code says so), the uninstaller keeping the data folder and, asked by its
# switch, deleting it. Everything is checked by its result (files, services, the server's
# answer, the setup's own log) — never by an exit code alone: a setup built for the wrong stub
# exits 0 under wine and installs nothing. Also makes the release folder as `make release`
# does, signed with a key made here, and reads the version back from the file properties.
# Runs in the wine prefix of the caller (WINEPREFIX, fresh, its wineserver kept running);
# prints one line per check and ends with status 1 when one failed.
#
#   tests/windows/setup_test.sh build-win/orvex.exe build/orvex-release WORKDIR
set -u
exe=$(realpath "$1")
release_tool=$(realpath "$2")
mkdir -p "$3"
work=$(realpath "$3")
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
ok() { echo "OK   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "$(printf 'erwartet %q, war %q' "$3" "$2")"; fi; }
contains() { case "$2" in *"$3"*) ok "$1" ;; *) fail "$1" "$(printf '%q fehlt in %q' "$3" "$2")" ;; esac; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A Windows program under wine, bounded; standard output without carriage returns. Output goes
# through files: wine's own processes that a first call starts would keep a pipe open.
win() {
  timeout 180 wine "$@" </dev/null >"$work/out" 2>"$work/err"
  local rc=$?
  tr -d '\r' <"$work/out"
  return $rc
}

drive=$WINEPREFIX/drive_c
program="$drive/Program Files/ORVEX"
data="$drive/ProgramData/ORVEX"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/ORVEX"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ORVEX'
setup_log() { [ -f "$data/setup.log" ] && iconv -f UTF-16LE -t UTF-8 "$data/setup.log" | tr -d '\r\357\273\277'; }
# The port the server logged last in orvex.log (the configuration asks for any free one).
logged_port() {
  [ -f "$data/Daten/orvex.log" ] && tr -d '\r' <"$data/Daten/orvex.log" | sed -n 's/^[0-9/]* [0-9:]* Port \([0-9]*\)$/\1/p' | tail -1
}
# Waits until the server logs a port other than $1, then asks it for /login.
login_status() {
  local port="" status
  for _ in $(seq 300); do
    port=$(logged_port)
    [ -n "$port" ] && [ "$port" != "$1" ] && break
    port=""
    sleep 0.1
  done
  [ -n "$port" ] || { echo "kein Port in orvex.log"; return; }
  status=$(curl -s -o /dev/null -m 20 -w '%{http_code}' "http://127.0.0.1:$port/login")
  echo "$port $status"
}
service_state() { win sc query "$1" | sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*$/\1/p'; }
image_path() { win reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

version=$(win "$exe" version)

# The release folder: the setup and its signed manifest, checked with the public key.
mkdir -p "$work/release"
"$release_tool" keygen "$work/test.key" >"$work/keygen.txt" 2>&1 || fail "keygen" "$(cat "$work/keygen.txt")"
pub=$(grep -E '^[A-Za-z0-9+/]{43}=$' "$work/keygen.txt" | tail -1)
"$root/tools/windows/make_setup.sh" "$exe" "$version" "$work/release/windows/orvex-setup.exe" >/dev/null ||
  { fail "make_setup.sh" "Exit-Code $?"; exit 1; }
setup="$work/release/windows/orvex-setup.exe"
"$release_tool" sign --key "$work/test.key" "$setup" "$version" >/dev/null &&
  "$release_tool" verify --pubkey "$pub" "$work/release/windows/latest.json" >/dev/null
check "Release-Ordner signiert und geprüft" "$?" "0"

props() { x86_64-w64-mingw32-windres -i "$1" -O rc 2>/dev/null | sed -n 's/^ *VALUE "\(ProductVersion\|FileVersion\)", "\(.*\)"$/\1=\2/p' | sort | xargs; }
check "Dateieigenschaften orvex-setup.exe" "$(props "$setup")" "FileVersion=$version ProductVersion=$version"
check "Dateieigenschaften orvex.exe" "$(props "$exe")" "FileVersion=$version ProductVersion=$version"

# A configuration already there: the setup keeps it. Any free port; no update checks or
# backups in the test.
mkdir -p "$data"
conf=$'# schon vorhanden\r\nORVEX_ADDR=127.0.0.1:0\r\nORVEX_DB=Daten\\orvex.db\r\nORVEX_UPDATE_DISABLED=true\r\nORVEX_BACKUP_DISABLED=true\r\n'
printf '%s' "$conf" >"$data/orvex.conf"
printf '%s' "$conf" >"$work/orvex.conf"
conf_kept() { cmp -s "$data/orvex.conf" "$work/orvex.conf" && echo gleich || cat -A "$data/orvex.conf"; }

# ---- first installation ----
win "$setup" /S >/dev/null
check "Erstinstallation /S: Exit-Code" "$?" "0"
[ -f "$program/orvex.exe" ] && [ -f "$program/uninstall.exe" ] && ok "Programmordner: orvex.exe, uninstall.exe" ||
  fail "Programmordner" "$(ls -la "$program" 2>&1)"
check "installiertes orvex.exe: Version" "$(win 'C:\Program Files\ORVEX\orvex.exe' version)" "$version"
[ "$(stat -c %s "$program/orvex.exe")" -lt "$(stat -c %s "$exe")" ] && ok "installiertes orvex.exe ohne Debug-Informationen" ||
  fail "installiertes orvex.exe ohne Debug-Informationen" "$(stat -c %s "$program/orvex.exe") Bytes"
check "orvex.conf bleibt" "$(conf_kept)" "gleich"
# The services' settings as the service manager keeps them (wine's "sc qc" prints nothing).
check "ORVEX: Befehlszeile" "$(image_path ORVEX ImagePath)" \
  '"C:\Program Files\ORVEX\orvex.exe" -service -config C:\ProgramData\ORVEX\orvex.conf'
check "ORVEX: Konto, Starttyp" "$(image_path ORVEX ObjectName) $(image_path ORVEX Start)" "NT AUTHORITY\\LocalService 0x2"
# (reg prints in the console's code page: the dash may come out as "-")
contains "ORVEX: Beschreibung" "$(image_path ORVEX Description)" "Fahrzeugbestandswerkzeug (Webserver)"
check "ORVEXUpdate: Befehlszeile" "$(image_path ORVEXUpdate ImagePath)" \
  '"C:\Program Files\ORVEX\orvex.exe" -service -config C:\ProgramData\ORVEX\orvex.conf update-apply'
check "ORVEXUpdate: Konto, Starttyp" "$(image_path ORVEXUpdate ObjectName) $(image_path ORVEXUpdate Start)" "LocalSystem 0x3"
check "ORVEX läuft" "$(service_state ORVEX)" "RUNNING"
read -r port status <<<"$(login_status "")"
check "GET /login beim installierten Dienst" "$status" "200"
[ -s "$data/Daten/initial-admin-password.txt" ] && ok "Passwort des ersten Admins in Daten\\initial-admin-password.txt" ||
  fail "Passwort des ersten Admins" "$(ls -la "$data/Daten" 2>&1)"
contains "orvex.log im Datenordner" "$(tr -d '\r' <"$data/Daten/orvex.log" 2>/dev/null)" " lauscht auf 127.0.0.1:0 (DB Daten\\orvex.db"
# Any free port (":0") is no address to open: the entry names the default one.
check "Startmenü: ORVEX öffnen" "$(tr -d '\r' <"$menu/ORVEX öffnen.url" 2>/dev/null | grep '^URL=')" "URL=http://localhost:8080/"
[ -f "$menu/ORVEX deinstallieren.lnk" ] && ok "Startmenü: ORVEX deinstallieren" || fail "Startmenü: ORVEX deinstallieren" "fehlt"
check "Programme und Features: Version" "$(win reg query "$uninstall_key" /v DisplayVersion | sed -n 's/^ *DisplayVersion *REG_SZ *//p')" "$version"
# Wine neither keeps nor enforces access rules on files: SetNamedSecurityInfoW succeeds, and
# GetNamedSecurityInfoW answers rules made up from the Unix mode. What can be checked here is
# that the setup handed the system exactly these rules and the call succeeded (a failure ends
# the setup): the service folder only SYSTEM and administrators may change, LocalService reads;
# in the data folder LocalService may also write and delete.
log=$(setup_log)
contains "Zugriffsrechte Dienstordner (wine setzt sie nicht durch)" "$log" \
  'Zugriffsrechte C:\ProgramData\ORVEX: O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OI;FRFX;;;LS)'
contains "Zugriffsrechte Datenordner (wine setzt sie nicht durch)" "$log" \
  'Zugriffsrechte C:\ProgramData\ORVEX\Daten: O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)'
# Wine's service manager lacks the delayed start: install goes on with a notice, which the setup
# log carries as the program wrote it (UTF-8 read back as such).
contains "service install unter wine: Hinweis in setup.log" "$log" \
  "Hinweis: verzögerter Start nicht gesetzt: Invalid level. — der Dienstmanager kennt ihn nicht, ORVEX startet automatisch ohne Verzögerung"
# The update service's own layout check passes for what the setup made (program folder, service
# folder, configuration): with nothing pending, update-apply gets as far as looking for it. A
# program folder everyone may change (o+w: wine's rules come from the Unix mode) is refused.
apply() { win 'C:\Program Files\ORVEX\orvex.exe' -config 'C:\ProgramData\ORVEX\orvex.conf' update-apply >/dev/null; tr -d '\r' <"$work/err"; }
contains "update-apply: Aufbau geschützt" "$(apply)" "kein vorgemerktes Update"
chmod o+w "$program"
contains "update-apply: Programmordner für alle änderbar abgelehnt" "$(apply)" "Programmordner C:\Program Files\ORVEX ist nicht geschützt"
chmod o-w "$program"
password=$(cat "$data/Daten/initial-admin-password.txt" 2>/dev/null)

# ---- upgrade: stops ORVEX, replaces the program, brings the services up to date, starts ----
# The shop has given ORVEX a port of its own meanwhile, written with blanks and quotes: the
# Start-menu entry follows it.
fixed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
conf=${conf/ORVEX_ADDR=127.0.0.1:0/ ORVEX_ADDR = \"127.0.0.1:$fixed_port\"}
printf '%s' "$conf" >"$data/orvex.conf"
printf '%s' "$conf" >"$work/orvex.conf"
before=$(wc -c <"$data/setup.log")
win "$setup" /S >/dev/null
check "Aktualisierung /S: Exit-Code" "$?" "0"
log=$(setup_log)
contains "Aktualisierung stoppt ORVEX" "$log" "Vorhandene Installation: ORVEX wird gestoppt"
contains "Aktualisierung bringt ORVEX auf Stand" "$log" "Dienst ORVEX aktualisiert."
contains "Aktualisierung bringt ORVEXUpdate auf Stand" "$log" "Dienst ORVEXUpdate aktualisiert."
check "ORVEX läuft nach der Aktualisierung" "$(service_state ORVEX)" "RUNNING"
check "Startmenü nach der Aktualisierung: Port aus orvex.conf" \
  "$(tr -d '\r' <"$menu/ORVEX öffnen.url" 2>/dev/null | grep '^URL=')" "URL=http://127.0.0.1:$fixed_port/"
status=000
for _ in $(seq 300); do
  status=$(curl -s -o /dev/null -m 20 -w '%{http_code}' "http://127.0.0.1:$fixed_port/login")
  [ "$status" = 200 ] && break
  sleep 0.1
done
check "GET /login nach der Aktualisierung" "$status" "200"
check "Daten bleiben: ein einziger erster Admin" \
  "$(tr -d '\r' <"$data/Daten/orvex.log" | grep -c 'Initialer Admin-Account angelegt')|$(tr -d '\r' <"$data/Daten/orvex.log" | grep -c ' lauscht auf ')|$(cat "$data/Daten/initial-admin-password.txt")" \
  "1|2|$password"
check "orvex.conf bleibt bei der Aktualisierung" "$(conf_kept)" "gleich"
[ "$(wc -c <"$data/setup.log")" -gt "$before" ] && ok "setup.log wächst" || fail "setup.log wächst" "unverändert"

# ---- a failing upgrade: a configuration line the program cannot read ----
printf '%s' "$conf" >"$data/orvex.conf"
printf 'kaputt\r\n' >>"$data/orvex.conf"
win "$setup" /S >/dev/null
rc=$?
[ "$rc" -ne 0 ] && ok "fehlschlagende Aktualisierung: Exit-Code $rc" || fail "fehlschlagende Aktualisierung" "Exit-Code 0"
log=$(setup_log)
contains "fehlschlagende Aktualisierung: Grund in setup.log" "$log" "FEHLER: Dienste nicht eingerichtet (Exit-Code 1)"
contains "fehlschlagende Aktualisierung: versucht ORVEX wieder zu starten" "$log" "ORVEX wird wieder gestartet"
printf '%s' "$conf" >"$data/orvex.conf"

# ---- uninstall: run from a copy, as the uninstaller runs itself, waiting for it (_?=) ----
cp "$program/uninstall.exe" "$work/uninstall.exe"
win cmd /c "$(winpath "$work/uninstall.exe") /S _?=C:\\Program Files\\ORVEX" >/dev/null
check "Deinstallation: Exit-Code" "$?" "0"
check "Deinstallation: Dienste entfernt" \
  "$(win reg query 'HKLM\SYSTEM\CurrentControlSet\Services\ORVEX' >/dev/null; echo $?) $(win reg query 'HKLM\SYSTEM\CurrentControlSet\Services\ORVEXUpdate' >/dev/null; echo $?)" "1 1"
[ ! -e "$program" ] && ok "Deinstallation: Programmordner entfernt" || fail "Deinstallation: Programmordner" "$(ls -la "$program")"
[ ! -e "$menu" ] && ok "Deinstallation: Startmenü entfernt" || fail "Deinstallation: Startmenü" "$(ls "$menu")"
win reg query "$uninstall_key" >/dev/null
check "Deinstallation: Eintrag in Programme und Features entfernt" "$?" "1"
[ -f "$data/Daten/orvex.db" ] && [ -f "$data/orvex.conf" ] && ok "Deinstallation: Datenordner bleibt" ||
  fail "Deinstallation: Datenordner bleibt" "$(ls -la "$data" 2>&1)"

# Asked by the switch, the uninstaller also deletes the data folder.
win cmd /c "$(winpath "$work/uninstall.exe") /S /DATENLOESCHEN _?=C:\\Program Files\\ORVEX" >/dev/null
check "Deinstallation /DATENLOESCHEN: Exit-Code" "$?" "0"
[ ! -e "$data" ] && ok "Deinstallation /DATENLOESCHEN: Datenordner entfernt" || fail "Deinstallation /DATENLOESCHEN" "$(ls -la "$data")"

[ "$failures" -eq 0 ]
