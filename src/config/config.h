#pragma once
// The program's settings. They come only from "ORVEX_" environment variables; an optional
// KEY=VALUE file is merged into the environment first (LoadFile), and a variable that is
// already set, even to the empty text, wins over the file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvex::config {

struct Config {
  std::string Addr = ":8080";               // ORVEX_ADDR: listen address "host:port"
  std::string DBPath = "./orvex.db";        // ORVEX_DB: SQLite database file
  std::chrono::nanoseconds SessionTTL = std::chrono::hours(24);  // ORVEX_SESSION_TTL
  bool BehindProxy = false;                 // ORVEX_BEHIND_PROXY: Secure cookies, X-Forwarded-For
  std::string RPID;                         // ORVEX_RPID: passkey relying-party id ("" = from Host)
  std::vector<std::string> RPOrigins;       // ORVEX_RPORIGIN: allowed passkey origins, comma list
  std::string UpdateURL;                    // ORVEX_UPDATE_URL: manifest address ("" = built-in)
  bool UpdateDisabled = false;              // ORVEX_UPDATE_DISABLED: no updater at all
  std::string UpdatesDir;                   // ORVEX_UPDATES_DIR: folder served under /updates/
  std::string BackupDir;                    // ORVEX_BACKUP_DIR: "" = "backups" beside the database
  int BackupKeep = 14;                      // ORVEX_BACKUP_KEEP: automatic backups kept
  std::string BackupTime = "02:30";         // ORVEX_BACKUP_TIME: daily backup, Berlin "hh:mm"
  bool BackupDisabled = false;              // ORVEX_BACKUP_DISABLED: no daily backup
  int AgingDays = 180;                      // ORVEX_AGING_DAYS: days in stock of a "Langsteher"
};

// Reads every variable once. Never fails: unset and empty variables give the defaults,
// booleans are on only for exactly "true", an unreadable or non-positive ORVEX_BACKUP_KEEP
// gives 14 (ORVEX_AGING_DAYS 180), an unreadable ORVEX_SESSION_TTL 24 hours (zero or negative is kept), the origin
// list is split at every comma without trimming.
Config Load();

// Merges a KEY=VALUE file into the process environment. Blank lines and lines starting with
// "#" are skipped; a byte order mark and carriage returns are dropped; key and value are
// trimmed, one pair of enclosing double quotes is removed from the value. Variables already
// in the environment are left alone. Fails on an unreadable file, a line over 64 KiB, a line
// without "=" ("Zeile %d: KEY=VALUE erwartet", counting every physical line from 1) or a key
// the system refuses; the variables set before the failing line stay set.
Status LoadFile(const std::string& path);

// A wall-clock time of day.
struct ClockTime {
  int hour = 0;
  int minute = 0;
};

// Reads the daily backup time: a decimal hour, ":" and a decimal minute (each with an
// optional sign and leading blanks; text after the minute is ignored). nullopt when the text
// does not read that way or the hour is outside 0-23 or the minute outside 0-59; the caller
// then warns and takes 02:30.
std::optional<ClockTime> ParseBackupTime(std::string_view text);

}  // namespace orvex::config
