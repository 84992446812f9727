#!/usr/bin/env bash
# The self-update on Windows, end to end under wine with its real service manager and the real
# setups (tools/windows/make_setup.sh) of the chain's two test programs:
#   1. the old setup "/S" installs both services, ORVEX runs as a service, curl logs in over
#      loopback, orvex.log lies in the data folder;
#   2. refusals, each with its German message and nothing executed: the web server's own checks
#      (a flipped byte in the setup, a manifest signed with another key, an older version),
#      then the update service's checks of a pending.json that the web server's account wrote;
#   3. a Linux ORVEX hands out the new release under /updates/; the check finds it, the
#      install request downloads and verifies it and starts ORVEXUpdate through the service
#      manager; update-apply verifies again and starts the setup detached with "/S", which
#      stops ORVEX, replaces orvex.exe and starts it; the new server reports the result;
#   4. the uninstaller removes both services and the program and keeps the data folder.
# Where wine is not Windows: it runs every program of the prefix as one account and keeps no
# access rules on files (it derives them from the Unix modes), so the two services' different
# rights show nowhere here; the update service's check of who may change its folders is shown
# with a folder writable for all instead. The setup that the update service starts detached
# runs on after the service has ended, as on Windows.
# Prints one line per check and ends with status 1 when one failed.
#
#   tests/windows/chain/update_chain.sh <build> <build-win> <work folder, made afresh>
set -u
build=$(realpath "$1")
winbuild=$(realpath "$2")
root=$3
rm -rf "$root" && mkdir -p "$root" && root=$(realpath "$root")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)

failures=0
ok() { echo "OK   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "$(printf 'erwartet %q, war %q' "$3" "$2")"; fi; }
contains() { case "$2" in *"$3"*) ok "$1" ;; *) fail "$1" "$(printf '%q fehlt in %q' "$3" "$2")" ;; esac; }
lacks() { case "$2" in *"$3"*) fail "$1" "$(printf '%q in %q' "$3" "$2")" ;; *) ok "$1" ;; esac; }
# Polls the command until it succeeds, at most $1 seconds; status 1 after that.
until_ok() {
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}
text_of() { [ -f "$1" ] && tr -d '\r' <"$1"; }
# A text file that the setup writes in UTF-16LE (setup.log), as UTF-8 lines.
utf16_of() { [ -f "$1" ] && iconv -f UTF-16 -t UTF-8 "$1" | tr -d '\r'; }

export WINEPREFIX=$root/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
linux_pid=""
cleanup() {
  [ -n "$linux_pid" ] && kill "$linux_pid" 2>/dev/null
  wineserver -k 2>/dev/null
}
trap cleanup EXIT

# --- the rig ---------------------------------------------------------------------------------
# The prefix is made, and its own start-up processes have ended, before anything runs in it:
# right after `wineboot -i` the service manager refuses changes to a service it has just made.
# The wineserver is kept until the end.
timeout 300 wineboot -i >/dev/null 2>&1 && timeout 60 wineserver -w && wineserver -p
old_exe=$winbuild/orvex-chain-old.exe
new_exe=$winbuild/orvex-chain-new.exe
release=$build/orvex-release
old_version=$(timeout 60 wine "$old_exe" version </dev/null 2>/dev/null | tr -d '\r')
new_version=$(timeout 60 wine "$new_exe" version </dev/null 2>/dev/null | tr -d '\r')
[ -n "$old_version" ] && [ -n "$new_version" ] || { echo "FAIL Versionen der Testprogramme nicht lesbar"; exit 1; }
older_version=2000.1
drive=$WINEPREFIX/drive_c
program_dir=$drive/Program\ Files/ORVEX
service_dir=$drive/ProgramData/ORVEX
data_dir=$service_dir/Daten

mkdir -p "$root/setups" "$root/dist/windows" "$root/linux"
"$repo/tools/windows/make_setup.sh" "$old_exe" "$old_version" "$root/setups/old.exe" >/dev/null || exit 1
"$repo/tools/windows/make_setup.sh" "$new_exe" "$new_version" "$root/setups/new.exe" >/dev/null || exit 1
pub=$("$release" keygen "$root/test.key" | tail -1)
"$release" keygen "$root/other.key" >/dev/null
printf 'Neu in dieser Version:\n- Aktualisierung unter Windows\n' >"$root/notes.txt"
# Publishes `setup` as the release `version`, signed with the key `key`.
publish() {
  cp "$1" "$root/dist/windows/orvex-setup.exe"
  "$release" sign --key "$root/$3" "$root/dist/windows/orvex-setup.exe" "$2" --notes "$root/notes.txt" >/dev/null
}

# The Linux installation that hands the releases out.
ORVEX_ADDR=127.0.0.1:0 ORVEX_DB=$root/linux/orvex.db ORVEX_UPDATES_DIR=$root/dist \
  ORVEX_UPDATE_DISABLED=true ORVEX_BACKUP_DISABLED=true \
  "$build/orvex" >"$root/linux/out" 2>"$root/linux/err" </dev/null &
linux_pid=$!
linux_port() { sed -n 's/^[0-9/]* [0-9:]* Port \([0-9]*\)$/\1/p' "$root/linux/err" 2>/dev/null | head -1 | grep .; }
until_ok 30 linux_port >/dev/null || { echo "FAIL Linux-ORVEX startet nicht: $(cat "$root/linux/err")"; exit 1; }
lport=$(linux_port)

# A free loopback port for the Windows installation, which the setup's service keeps.
wport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The administrator prepares the installation: the settings in the data folder (the setup
# keeps an existing orvex.conf) and the test's release key beside the program.
mkdir -p "$service_dir" "$program_dir"
printf '%s\r\n' "ORVEX_ADDR=127.0.0.1:$wport" 'ORVEX_DB=Daten\orvex.db' 'ORVEX_BACKUP_DISABLED=true' \
  "ORVEX_UPDATE_URL=http://127.0.0.1:$lport/updates/windows/latest.json" >"$service_dir/orvex.conf"
printf '%s\r\n' "$pub" >"$program_dir/orvex-chain-key.txt"

# --- 1. the first installation ---------------------------------------------------------------
timeout 300 wine "$root/setups/old.exe" /S </dev/null >/dev/null 2>&1
rc=$?
check "altes Setup /S: Exit-Code" "$rc" 0
[ "$rc" -eq 0 ] || { utf16_of "$service_dir/setup.log"; exit 1; }
# The web server as LocalService, the update service as LocalSystem. (Wine runs every program
# of the prefix as one account, so the difference in rights between them shows nowhere here.)
while IFS='|' read -r service account command; do
  out=$(timeout 60 wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" </dev/null 2>/dev/null | tr -d '\r')
  contains "Dienst $service eingerichtet" "$out" "ImagePath    REG_SZ    $command"
  contains "Dienst $service als $account" "$out" "ObjectName    REG_SZ    $account"
done <<'EOF'
ORVEX|NT AUTHORITY\LocalService|"C:\Program Files\ORVEX\orvex.exe" -service -config C:\ProgramData\ORVEX\orvex.conf
ORVEXUpdate|LocalSystem|"C:\Program Files\ORVEX\orvex.exe" -service -config C:\ProgramData\ORVEX\orvex.conf update-apply
EOF
contains "ORVEX läuft als Dienst" "$(timeout 30 wine sc query ORVEX </dev/null 2>/dev/null | tr -d '\r')" RUNNING
base=http://127.0.0.1:$wport
jar=$root/cookies
login_ok() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/login")" = 200 ]; }
if until_ok 60 login_ok; then ok "ORVEX als Dienst: GET /login 200"; else fail "ORVEX als Dienst" "keine Antwort auf $base/login"; fi
password=$(text_of "$data_dir/initial-admin-password.txt" | sed -n 's/^Passwort: //p')
code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 20 -c "$jar" -b "$jar" \
  --data-urlencode username=admin --data-urlencode "password=$password" "$base/login")
check "Anmeldung mit dem Passwort aus initial-admin-password.txt" "$code" "303 $base/"
csrf=$(curl -s --max-time 20 -b "$jar" "$base/account" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)
[ -n "$csrf" ] && ok "CSRF-Token der Sitzung" || fail "CSRF-Token der Sitzung" "fehlt"
contains "orvex.log im Datenordner" "$(text_of "$data_dir/orvex.log")" " lauscht auf 127.0.0.1:$wport"
old_sum=$(sha256sum <"$program_dir/orvex.exe")

post() { curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 60 -b "$jar" --data-urlencode "csrf_token=$csrf" "$base$1"; }
status_json() { curl -s --max-time 10 -b "$jar" "$base/admin/update/status"; }
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin).get(sys.argv[1], ""); print(v if isinstance(v, str) else json.dumps(v))' "$1" 2>/dev/null; }
# The URL-decoded value of `key` in the query of a location.
query_value() { python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query).get(sys.argv[2], [""])[0])' "$1" "$2"; }
# The processes of this prefix (other tests may run setups of their own) whose command line
# names orvex-setup.exe: "PID command line".
setup_processes() {
  local pid
  for pid in $(pgrep -f 'orvex-setup\.exe'); do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null &&
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" | tr -d '\r')"
  done
}
# Nothing was executed: the program unchanged, no work folder, no setup process, no update.log.
nothing_ran() {
  check "$1: orvex.exe unverändert" "$(sha256sum <"$program_dir/orvex.exe")" "$old_sum"
  check "$1: kein Setup im Arbeitsordner" "$(ls -A "$program_dir/update" 2>/dev/null)" ""
  check "$1: kein Setup-Prozess" "$(setup_processes)" ""
  [ ! -e "$data_dir/updates/pending.json" ] && ok "$1: kein pending.json" || fail "$1: kein pending.json" "vorhanden"
}

# --- 2a. refusals by the web server ------------------------------------------------------------
# Each case: the release that is published, then what the check and (when it offers the
# update) the install request end with.
flipped=$root/setups/flipped.exe
publish "$root/setups/new.exe" "$new_version" test.key
cp "$root/setups/new.exe" "$flipped"
printf '\x00' | dd of="$flipped" bs=1 seek=4096 conv=notrunc status=none
cmp -s "$flipped" "$root/setups/new.exe" && printf '\x01' | dd of="$flipped" bs=1 seek=4096 conv=notrunc status=none
cp "$flipped" "$root/dist/windows/orvex-setup.exe"
loc=$(post /admin/update/check)
check "gekipptes Byte: Prüfung findet $new_version" "$(query_value "${loc#* }" ok)" "Version $new_version ist verfügbar."
loc=$(post /admin/update/install)
check "gekipptes Byte: Installationsauftrag" "$loc" "303 $base/admin/update"
state_is() { [ "$(status_json | json_field state)" = "$1" ]; }
until_ok 120 state_is error
check "gekipptes Byte: Meldung" "$(status_json | json_field message)" "Download fehlgeschlagen: Prüfsumme stimmt nicht — Datei verworfen"
nothing_ran "gekipptes Byte"
[ ! -e "$service_dir/update.log" ] && ok "gekipptes Byte: Update-Dienst nicht gestartet" || fail "gekipptes Byte: Update-Dienst nicht gestartet" "$(text_of "$service_dir/update.log")"

publish "$root/setups/new.exe" "$new_version" other.key
loc=$(post /admin/update/check)
check "fremder Schlüssel: Meldung" "$(query_value "${loc#* }" err)" "Manifest abgelehnt: Signatur ist ungültig"
nothing_ran "fremder Schlüssel"

publish "$root/setups/old.exe" "$older_version" test.key
loc=$(post /admin/update/check)
check "ältere Version: Meldung" "$(query_value "${loc#* }" ok)" "ORVEX ist auf dem neuesten Stand."
check "ältere Version: nichts angeboten" "$(status_json | json_field available)" false
nothing_ran "ältere Version"
[ ! -e "$service_dir/update.log" ] && ok "Web-Ablehnungen: Update-Dienst nie gestartet" || fail "Web-Ablehnungen: Update-Dienst nie gestartet" "$(text_of "$service_dir/update.log")"

# --- 2b. refusals by the update service ----------------------------------------------------------
# The web server's account can write the updates folder: update-apply trusts nothing it finds
# there. Each case puts a setup and a pending.json in place as that account could and starts
# ORVEXUpdate through the service manager; update.log says why nothing ran.
mkdir -p "$root/forged/windows"
forge() {  # setup version key
  cp "$1" "$root/forged/windows/orvex-setup.exe"
  "$release" sign --key "$root/$3" "$root/forged/windows/orvex-setup.exe" "$2" --notes "$root/notes.txt" >/dev/null
  mkdir -p "$data_dir/updates"
  cp "$root/forged/windows/orvex-setup.exe" "$data_dir/updates/orvex-setup.exe"
  printf '{"manifest":%s,"requested_by":1}' "$(cat "$root/forged/windows/latest.json")" >"$data_dir/updates/pending.json"
}
update_log_has() { text_of "$service_dir/update.log" | grep -qF -- "$1"; }
service_stopped() { timeout 30 wine sc query "$1" </dev/null 2>/dev/null | tr -d '\r' | grep -q 'STATE.*STOPPED'; }
# The last case is a valid release in a program folder that others may change: the update
# service runs nothing from there. Wine keeps no access rules of its own (the setup's are
# accepted and dropped): it derives them from the Unix modes, so a folder writable for all
# (o+w) is what a rule letting everyone (S-1-1-0) write would be on Windows.
while IFS='|' read -r name setup version key says; do
  forge "$root/setups/$setup" "$version" "$key"
  [ "$name" = "gekipptes Byte" ] && cp "$flipped" "$data_dir/updates/orvex-setup.exe"
  [ "$name" = "offener Programmordner" ] && chmod o+w "$program_dir"
  timeout 60 wine sc start ORVEXUpdate </dev/null >/dev/null 2>&1
  if until_ok 60 update_log_has "FEHLER: $says"; then ok "Update-Dienst, $name: $says"
  else fail "Update-Dienst, $name" "$(text_of "$service_dir/update.log")"; fi
  until_ok 60 service_stopped ORVEXUpdate || fail "Update-Dienst, $name: endet" "läuft noch"
  chmod o-w "$program_dir"
  rm -f "$data_dir/updates/pending.json"
  nothing_ran "Update-Dienst, $name"
done <<EOF
gekipptes Byte|new.exe|$new_version|test.key|Setup passt nicht zur signierten Prüfsumme
fremder Schlüssel|new.exe|$new_version|other.key|Manifest abgelehnt: Signatur ist ungültig
ältere Version|old.exe|$older_version|test.key|Version $older_version ist nicht neuer als $old_version
offener Programmordner|new.exe|$new_version|test.key|Programmordner C:\Program Files\ORVEX ist nicht geschützt: C:\Program Files\ORVEX: S-1-1-0 darf ihn ändern
EOF
rm -f "$data_dir/updates/orvex-setup.exe"
refusal_lines=$(text_of "$service_dir/update.log" | wc -l)

# --- 3. the update -----------------------------------------------------------------------------
publish "$root/setups/new.exe" "$new_version" test.key
loc=$(post /admin/update/check)
check "Update: Prüfung findet $new_version" "$(query_value "${loc#* }" ok)" "Version $new_version ist verfügbar."
# Which setup runs, and with what, is sampled while the update goes on: the verified copy in the
# program's work folder, never the download in the data folder.
(while :; do setup_processes; sleep 0.05; done >"$root/setup-processes") &
sampler=$!
begin=$SECONDS
loc=$(post /admin/update/install)
check "Update: Installationsauftrag" "$loc" "303 $base/admin/update"
# While the setup runs, the server is gone for a moment; then the new one answers, in the same
# session (sessions live in the database).
new_running() {
  local status
  status=$(status_json)
  [ "$(json_field current <<<"$status")" = "$new_version" ] && [ -n "$(json_field last_result <<<"$status")" ]
}
if until_ok 240 new_running; then ok "Update: ORVEX läuft mit $new_version nach $((SECONDS - begin)) s"
else fail "Update: ORVEX läuft mit $new_version" "$(status_json) / $(utf16_of "$service_dir/setup.log" | tail -5)"; fi
kill "$sampler"
contains "Update: das Setup lief aus dem Arbeitsordner mit /S" "$(sort -u "$root/setup-processes")" 'C:\Program Files\ORVEX\update\orvex-setup.exe /S '
lacks "Update: nie das Setup im Datenordner" "$(cat "$root/setup-processes")" 'Daten'
contains "Update: der Webserver startete ORVEXUpdate" "$(text_of "$data_dir/orvex.log")" "Update $new_version heruntergeladen und geprüft — starte Dienst ORVEXUpdate"
out=$(timeout 30 wine sc query ORVEXUpdate </dev/null 2>/dev/null | tr -d '\r')
contains "Update: ORVEXUpdate ist beendet" "$out" STOPPED
contains "Update: ORVEXUpdate endete mit 0" "$out" "WIN32_EXIT_CODE    : 0"
status=$(status_json)
contains "Update: LastResult" "$(json_field last_result <<<"$status")" "Update auf Version $new_version wurde am "
check "Update: kein Fehler" "$(json_field last_error <<<"$status")" ""
log=$(text_of "$service_dir/update.log" | tail -n +$((refusal_lines + 1)))
check "Update: update.log, drei Zeilen" "$(wc -l <<<"$log")" 3
contains "Update: update.log angefordert" "$log" "Update auf $new_version angefordert (aktuell $old_version)"
contains "Update: update.log geprüft" "$log" "Setup orvex-setup.exe geprüft (SHA-256 "
contains "Update: update.log gestartet" "$log" "Setup gestartet (PID "
lacks "Update: update.log ohne FEHLER" "$log" FEHLER
setup_log=$(utf16_of "$service_dir/setup.log")
contains "Update: das Setup stoppte ORVEX" "$setup_log" "Vorhandene Installation: ORVEX wird gestoppt"
contains "Update: das Setup lief durch" "$setup_log" "Fertig: ORVEX $new_version läuft"
out=$(timeout 60 wine "$program_dir/orvex.exe" version </dev/null 2>/dev/null | tr -d '\r')
check "Update: orvex.exe ist $new_version" "$out" "$new_version"
[ ! -e "$data_dir/updates/pending.json" ] && ok "Update: pending.json erledigt" || fail "Update: pending.json erledigt" "vorhanden"

# The audit entry is written by the new server after its start; the database is read once
# ORVEX has stopped (SQLite's locks between a wine process and a Linux one are not relied on).
audit_written() { text_of "$data_dir/orvex.log" | grep -q "Update auf Version $new_version wurde am "; }
until_ok 30 audit_written
timeout 120 wine "$program_dir/orvex.exe" service stop </dev/null >/dev/null 2>&1
count() { sqlite3 "$data_dir/orvex.db" "SELECT COUNT(*) FROM audit_log WHERE action = '$1' AND entity = 'system';"; }
check "Update: update_requested zweimal im Audit-Log (das gekippte Byte und dieses)" "$(count update_requested)" 2
check "Update: update_installed einmal im Audit-Log" "$(count update_installed)" 1

# --- 4. the uninstaller ----------------------------------------------------------------------
# Run from a copy, as the uninstaller runs itself, and waited for with "_?=", which must come
# unquoted and last: cmd hands the line on as written (wine's own quoting of an argument with a
# blank would make the uninstaller find nothing and still end with 0).
rm -f "$program_dir/orvex-chain-key.txt"
cp "$program_dir/uninstall.exe" "$root/uninstall.exe"
timeout 300 wine cmd /c "Z:${root//\//\\}\\uninstall.exe /S _?=C:\\Program Files\\ORVEX" </dev/null >/dev/null 2>&1
check "Deinstallation: Exit-Code" "$?" 0
for service in ORVEX ORVEXUpdate; do
  out=$(timeout 60 wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" </dev/null 2>&1 | tr -d '\r')
  lacks "Deinstallation: Dienst $service entfernt" "$out" ImagePath
done
[ ! -e "$program_dir" ] && ok "Deinstallation: Programmordner entfernt" || fail "Deinstallation: Programmordner entfernt" "$(ls -A "$program_dir")"
[ -f "$data_dir/orvex.db" ] && ok "Deinstallation: Datenordner bleibt" || fail "Deinstallation: Datenordner bleibt" "orvex.db fehlt"

[ "$failures" -eq 0 ]
