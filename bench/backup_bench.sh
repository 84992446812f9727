#!/usr/bin/env bash
# Backups on a database of about 1 GB, all in one run:
#   1. backup time beside the sqlite3 CLI's VACUUM INTO, restore time beside cp (bench_backup);
#   2. p99 of GET /vehicles (1,000 vehicles) with and without backups running (wrk --latency);
#   3. the server's memory growth during a 512 MiB upload (VmRSS sampled from /proc).
#
#   bench/backup_bench.sh [BUILD=build] [DATA=<build>/bench-data] [REPS=3] [DURATION=10]
#
# The database (1,000 vehicles from the generator, their change log padded with notes edits to
# about 1 GB) is generated once into DATA and reused. Needs wrk (bench/apt.txt) and sqlite3.
set -euo pipefail

USAGE="[BUILD=...] [DATA=...] [REPS=...] [DURATION=...]"
# shellcheck source=settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
DATA=${DATA:-$B/bench-data}
REPS=${REPS:-3}
DURATION=${DURATION:-10}
PASSWORD=bench-Passw0rd-$$

for tool in wrk sqlite3 curl; do
  command -v $tool >/dev/null || { echo "$tool fehlt (bench/apt.txt, sqlite3)" >&2; exit 1; }
done
test -f "$B/build.ninja" || cmake -S "$ROOT" -B "$B" -G Ninja
cmake --build "$B" --target orvex orvex-gen bench_backup

# --- data ---------------------------------------------------------------------------------------
mkdir -p "$DATA"
DB=$DATA/backup-1g.db
if [ ! -f "$DB" ]; then
  echo "Erzeuge $DB (einmalig) ..."
  rm -f "$DB.tmp" "$DB.tmp-wal" "$DB.tmp-shm"
  "$B/bench/orvex-gen" --db "$DB.tmp" --vehicles 1000
  # 240,000 notes edits of 2 x 2,000 characters: about 1 GB of change log on the 1,000 vehicles.
  sqlite3 -bail "$DB.tmp" <<'SQL'
PRAGMA journal_mode = WAL;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 240000),
  v(id, k) AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id) - 1 FROM vehicles)
INSERT INTO vehicle_audit_log (vehicle_id, user_id, action, field, old_value, new_value, changed_at)
SELECT v.id, NULL, 'update', 'notes', hex(randomblob(1000)), hex(randomblob(1000)),
       '2026-01-01 00:00:00' FROM n JOIN v ON v.k = n.i % 1000;
-- A restorable backup needs an administrator; this one cannot log in (the server stage
-- replaces it by one with a password of this run).
INSERT INTO users (username, password_hash, role) VALUES ('bench-admin', '-', 'admin');
PRAGMA wal_checkpoint(TRUNCATE);
SQL
  mv "$DB.tmp" "$DB"
fi
ls -l "$DB"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvex-backup-bench-XXXXXX")
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- 1. backup and restore ------------------------------------------------------------------------
"$B/bench/bench_backup" --db "$DB" --work "$WORK/files" --reps "$REPS"

# --- 2. and 3. the server ---------------------------------------------------------------------------
LIVE=$WORK/live.db
cp "$DB" "$LIVE"
sqlite3 "$LIVE" "DELETE FROM users WHERE username = 'bench-admin';" >/dev/null
ORVEX_DB=$LIVE ORVEX_INIT_ADMIN_PASSWORD=$PASSWORD "$B/orvex" init-admin >/dev/null
PORT=$(free_port 18611)
BASE=http://127.0.0.1:$PORT
ORVEX_ADDR=127.0.0.1:$PORT ORVEX_DB=$LIVE ORVEX_BACKUP_DIR=$WORK/backups ORVEX_BACKUP_DISABLED=true \
  ORVEX_UPDATE_DISABLED=true "$B/orvex" 2>"$WORK/server.log" &
SERVER_PID=$!
wait_port "$PORT"

JAR=$WORK/cookies
curl -fs -c "$JAR" -o /dev/null -d "username=admin&password=$PASSWORD" "$BASE/login"
SESSION=$(awk '$6 == "orvex_session" { print $7 }' "$JAR")
CSRF=$(curl -fs -b "$JAR" "$BASE/admin/backup" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -1)

p99() {  # wrk's 99th percentile in milliseconds
  to_ms "$(wrk -t2 -c4 -d"$1"s --latency -H "Cookie: orvex_session=$SESSION" "$BASE/vehicles" |
    awk '$1 == "99%" { print $2 }')"
}
QUIET=$(p99 "$DURATION")
# A backup is shorter than the measuring window: they run one after another (each removed
# again) for the whole window, so every request of it meets one.
(
  end=$((SECONDS + DURATION))
  while [ $SECONDS -lt $end ]; do
    curl -fs -b "$JAR" -o /dev/null -w '%{time_total}\n' -d "csrf_token=$CSRF" "$BASE/admin/backup/create"
    rm -f "$WORK"/backups/orvex-*.db
  done
) >"$WORK/backup-times" &
BACKUP_PID=$!
sleep 0.2  # let the copy begin
BUSY=$(p99 "$DURATION")
wait $BACKUP_PID
BACKUP_S=$(head -1 "$WORK/backup-times")
BACKUPS=$(wc -l <"$WORK/backup-times")

# 512 MiB of incompressible content, uploaded with the confirmation; it is stored in full and
# then refused by the validation (it is no database), so the whole receive path is measured.
head -c 536870912 /dev/urandom >"$WORK/upload.bin"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVER_PID/status"; }
BEFORE=$(rss)
PEAK=$BEFORE
curl -fs -b "$JAR" -o /dev/null -F "csrf_token=$CSRF" -F confirm=1 -F "file=@$WORK/upload.bin;filename=gross.db" \
  "$BASE/admin/backup/upload" &
UPLOAD_PID=$!
while kill -0 $UPLOAD_PID 2>/dev/null; do
  now=$(rss); [ "$now" -gt "$PEAK" ] && PEAK=$now
  sleep 0.01
done
wait $UPLOAD_PID || true

echo
echo "| Messung | Wert | Ziel |"
echo "|---|---:|---|"
echo "| p99 GET /vehicles ohne Sicherung | $QUIET ms | |"
echo "| p99 GET /vehicles während Sicherungen ($BACKUPS nacheinander, die erste $BACKUP_S s) | $BUSY ms | ≤ 2 × ohne |"
echo "| Speicher des Servers beim Hochladen von 512 MiB | +$(( (PEAK - BEFORE) / 1024 )) MiB (von $((BEFORE / 1024)) auf $((PEAK / 1024)) MiB) | < 16 MiB |"
