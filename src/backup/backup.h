#pragma once
// Backups of the live database: consistent copies as single ".db" files in one folder, made on
// request, once a day on a Berlin wall-clock schedule (with a catch-up after a missed day) and
// before every restore; listing, deletion and pruning of the automatic ones; validation of a
// candidate file, upload into the folder, and restore into the running database.
//
// A backup file is named "orvex-YYYYMMDD-hhmmss-<kind>.db" (Berlin wall-clock time). Only names
// of exactly that form are backups; every other file in the folder (".part" files of a copy in
// progress, "upload-<digits>.tmp" files of an upload) is invisible to List, Path and Delete.
// A file gets its backup name only by a rename after it has been written, scrubbed of login
// sessions and checked, so a crash at any moment leaves either a complete backup or a leftover
// working file, which Start removes.
//
// Thread-safety: one Service is shared by every request and the schedule task. Create and
// Restore serialise on `mu_`; List, Path, Delete and Prune take no lock; LastAutoError reads
// under `st_mu_`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "common/timeutil.h"
#include "db/db.h"

namespace orvex::backup {

// The three kinds of backup, as they appear in the file name.
inline constexpr std::string_view kKindAuto = "auto";
inline constexpr std::string_view kKindManual = "manuell";
inline constexpr std::string_view kKindPreRestore = "vor-wiederherstellung";

// The upload limit: 512 MiB; the message states it as 512 MB.
inline constexpr std::int64_t kMaxUploadBytes = 536870912;
inline constexpr int kMaxUploadMB = 512;

// One backup file.
struct Info {
  std::string Name;        // file name without folder
  std::string Kind;        // one of the three kinds
  Time Created{};          // the name's stamp as Berlin time (zero for an impossible stamp)
  std::int64_t Size = 0;   // bytes

  // "automatisch", "von Hand", "vor Wiederherstellung"; any other kind unchanged.
  std::string KindLabel() const;
};

struct Options {
  std::string Dir;        // the backup folder
  int Keep = 0;           // automatic backups kept; 0 or less means 14
  bool Schedule = false;  // whether the daily automatic backup runs
  int Hour = 2;           // daily time in Berlin, 0-23
  int Minute = 30;        // 0-59
};

// A source of bytes (the content of an uploaded file). Read returns 0 at the end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
};

// The name's kind when `name` is a backup name as a whole, otherwise "".
std::string_view BackupKind(std::string_view name);

class Service {
 public:
  // Stores the options (Keep defaulted); does no I/O and does not create the folder.
  Service(db::DB db, Options opts);
  // Stops the schedule task (if any) and waits for it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The backups, newest first. A missing folder gives an empty list.
  Result<std::vector<Info>> List() const;
  // The full path of backup `name`; "ungültiger Name" for anything but a backup name, the
  // file-system error when it does not exist.
  Result<std::string> Path(std::string_view name) const;
  Status Delete(std::string_view name) const;
  // Makes a backup of `kind` (waits while another backup or a restore runs).
  Result<Info> Create(std::stop_token cancel, std::string_view kind);
  // Deletes every automatic backup after the newest Keep ones; failures are silent.
  void Prune() const;
  // Removes leftover working files of an interrupted copy or upload, then (with Schedule on)
  // starts the schedule task. It ends when `cancel` fires or the Service is destroyed. From
  // then on `cancel` also stops every Create and Restore, as their own token does: a shutdown
  // does not wait for a backup (a stopped restore leaves the database as it was). Called once,
  // before the Service is shared.
  void Start(CancelSignal& cancel);
  // Error text and time of the latest automatic attempt ("" and zero time when none failed).
  std::pair<std::string, Time> LastAutoError() const;

  const std::string& Dir() const { return opts_.Dir; }
  int Keep() const { return opts_.Keep; }
  bool Scheduled() const { return opts_.Schedule; }
  // "täglich um 02:30 Uhr".
  std::string ScheduleText() const;

  // The first daily run strictly after `now`.
  Time nextRun(Time now) const;

  // Restores the backup file at `path` into the live database: validates it, makes the
  // safety backup (kind "vor-wiederherstellung"), copies the file in with the online backup
  // API, migrates and clears every login session. Returns the safety backup.
  Result<Info> Restore(std::stop_token cancel, const std::string& path);
  // Stores an uploaded file as "upload-<digits>.tmp" in the folder and returns its path;
  // more than kMaxUploadBytes is refused and leaves nothing behind. The caller deletes it.
  Result<std::string> SaveUpload(ByteStream& in) const;

  // The delay before the schedule's first look (60 seconds); tests shorten it.
  void SetFirstLookDelayForTest(std::chrono::milliseconds delay) { first_look_ = delay; }

 private:
  // Create without taking `mu_` (the caller holds it).
  Result<Info> create(std::stop_token cancel, std::string_view kind);
  void runAuto(std::stop_token cancel);
  void schedule(std::stop_token stop);
  void removeLeftovers() const;

  db::DB db_;
  Options opts_;
  std::mutex mu_;
  mutable std::mutex st_mu_;
  std::string last_err_;
  Time last_at_{};

  std::stop_token server_stop_;  // the signal given to Start
  std::chrono::milliseconds first_look_{std::chrono::seconds(60)};
  std::jthread task_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel_;
};

// Checks that the file at `path` is a backup this program can restore; the first failed check
// is the error. Does not touch the live database.
Status Validate(std::stop_token cancel, const std::string& path);

// Module helpers, also used by Validate and Restore.

// A connection of its own to a backup file: read-only, or writable in journal mode DELETE;
// busy timeout 5000 ms; defensive mode on and the schema untrusted.
Result<std::unique_ptr<db::Connection>> openFile(const std::string& path, bool read_only);
// The SQLite URI file name of `path` ("file:///abs/path", with %, ?, # and blank escaped).
std::string fileURI(std::string_view path);
// PRAGMA integrity_check: "Prüfung fehlgeschlagen: …" or "Datei ist beschädigt (…)"; SQLite's
// first finding goes to the log.
Status integrity(std::stop_token cancel, db::Connection& conn);
// Empties the session tables of the file, vacuums it and checks it.
Status scrub(std::stop_token cancel, const std::string& path);

}  // namespace orvex::backup
