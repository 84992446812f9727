// Backup creation, listing, deletion, pruning and the daily schedule.
#include "backup/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup/internal.h"
#include "common/files.h"
#include "common/log.h"

namespace orvex::backup {
namespace fs = std::filesystem;

namespace detail {

Status mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto made = files::MakeFolders(dir, 0700); !made) return Fail(fsError("mkdir", made.error().path, made.error().code));
  return {};
}

Error fsError(std::string_view what, const std::string& path, std::error_code err) {
  return Errorf("{} {}: {}", what, path, files::ErrorText(err));
}

namespace {
int stopRequested(void* token) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
}  // namespace

Interruptible::Interruptible(db::Connection& conn, std::stop_token cancel)
    : conn_(conn), cancel_(std::move(cancel)) {
  if (cancel_.stop_possible()) sqlite3_progress_handler(conn_.Raw(), 1000, stopRequested, &cancel_);
}

Interruptible::~Interruptible() {
  if (cancel_.stop_possible()) sqlite3_progress_handler(conn_.Raw(), 0, nullptr, nullptr);
}

Status notStopped(const std::stop_token& cancel) {
  if (cancel.stop_requested()) return Fail(Error(sqlite3_errstr(SQLITE_INTERRUPT), Error::Kind::Generic, SQLITE_INTERRUPT));
  return {};
}

Status syncPath(const std::string& path) {
  if (auto synced = files::SyncFile(path); !synced) return Fail(fsError("fsync", path, synced.error()));
  return {};
}

BackgroundFlush::BackgroundFlush(std::vector<std::string> paths)
    : thread_([paths = std::move(paths)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        do {
          for (const std::string& path : paths) (void)syncPath(path);
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
        } while (!stop.stop_requested());
      }) {}

}  // namespace detail

namespace {

using detail::fsError;

constexpr int kDefaultKeep = 14;
constexpr std::int64_t kMapBytes = 2147418112;  // SQLite's default upper bound for mmap_size
constexpr std::string_view kKinds[] = {kKindAuto, kKindManual, kKindPreRestore};
constexpr std::string_view kPrefix = "orvex-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kPartSuffix = ".part";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD-hhmmss" of the name, which BackupKind has accepted.
std::string_view stampOf(std::string_view name) { return name.substr(kPrefix.size(), 15); }

std::string stampText(Time t) {
  const CivilTime c = ToBerlin(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The stamp read as Berlin wall-clock time; an impossible date or time gives the zero time.
Time parseStamp(std::string_view stamp) {
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (char c : stamp.substr(at, len)) v = v * 10 + (c - '0');
    return v;
  };
  auto t = FromBerlin(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2));
  return t ? *t : Time{};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return files::TextOf(files::PathOf(dir) / files::PathOf(name));
}

bool exists(const std::string& path) { return files::LinkStat(path).has_value(); }

// Working files that an interrupted copy or upload leaves behind: a backup name plus ".part",
// or "upload-<digits>.tmp", each with SQLite's companion files.
bool isLeftover(std::string_view name) {
  // Companions SQLite leaves beside a file it opened: the rollback journal of a copy being
  // scrubbed, and the WAL files that reading an uploaded WAL-mode database creates.
  for (std::string_view companion : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(companion)) {
      name.remove_suffix(companion.size());
      break;
    }
  }
  if (name.starts_with("upload-") && name.ends_with(".tmp")) {
    return allDigits(name.substr(7, name.size() - 7 - 4));
  }
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  return !BackupKind(name).empty();
}

// A pool connection set up for one VACUUM INTO, with its setting put back afterwards. The
// copy's file takes its sync setting from the live database's connection; it is flushed once,
// as a whole, before it gets its backup name, so syncing it along the way would only wait.
// The live file is read through the page cache, not a map: a gigabyte of page faults in the
// server's process while requests run doubled the list's p99 during a backup (1.4-1.5 x the
// quiet p99 without the map, 1.7-2.6 x with it), for a copy hardly any faster.
class CopyingConnection {
 public:
  explicit CopyingConnection(db::Connection& conn) : conn_(conn) {
    synchronous_ = setting("synchronous");
    (void)conn_.Exec("PRAGMA synchronous = OFF");
  }
  ~CopyingConnection() {
    if (synchronous_) (void)conn_.Exec(fmt::format("PRAGMA synchronous = {}", *synchronous_));
  }
  CopyingConnection(const CopyingConnection&) = delete;
  CopyingConnection& operator=(const CopyingConnection&) = delete;

 private:
  std::optional<std::int64_t> setting(std::string_view name) {
    auto stmt = conn_.Prepare(fmt::format("PRAGMA {}", name));
    if (!stmt) return std::nullopt;
    auto row = stmt->Step();
    if (!row || !*row) return std::nullopt;
    return stmt->Int(0);
  }

  db::Connection& conn_;
  std::optional<std::int64_t> synchronous_;
};

// The SQL string literal of a text: in single quotes, each single quote doubled.
std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

}  // namespace

std::string_view BackupKind(std::string_view name) {
  // "orvex-" 8 digits "-" 6 digits "-" kind ".db", compared as a whole.
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return {};
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.size() < 16 || !allDigits(rest.substr(0, 8)) || rest[8] != '-' ||
      !allDigits(rest.substr(9, 6)) || rest[15] != '-')
    return {};
  std::string_view kind = rest.substr(16, rest.size() - 16 - kSuffix.size());
  for (std::string_view k : kKinds) {
    if (kind == k) return k;
  }
  return {};
}

std::string Info::KindLabel() const {
  if (Kind == kKindAuto) return "automatisch";
  if (Kind == kKindManual) return "von Hand";
  if (Kind == kKindPreRestore) return "vor Wiederherstellung";
  return Kind;
}

// ---------------------------------------------------------------------------------------------
// Module helpers

std::string fileURI(std::string_view path) {
  std::string p(path);
  std::error_code ec;
  if (fs::path abs = fs::absolute(files::PathOf(p), ec); !ec) p = files::TextOf(abs);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A drive ("C:") or a network share ("//server/share") gets one slash in front, so the
  // authority part of the URI stays empty.
  const bool drive = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (drive || p.starts_with("//")) p.insert(0, "/");
  std::string out = "file://";
  for (char c : p) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<db::Connection>> openFile(const std::string& path, bool read_only) {
  db::OpenOptions options;
  options.uri = true;
  options.read_only = read_only;
  options.foreign_keys = false;
  options.journal_mode = read_only ? "" : "DELETE";
  options.busy_timeout_ms = 5000;
  // Read-only opening must never create the file; "mode=ro" makes SQLite refuse a missing one.
  const std::string uri = fileURI(path) + (read_only ? "?mode=ro" : "?mode=rw");
  ORVEX_ASSIGN_OR_RETURN(conn, db::Connection::Open(uri, options));
  // A file from elsewhere is untrusted: its schema may not run functions with side effects,
  // and nothing may write to it behind SQLite's back.
  sqlite3_db_config(conn->Raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(conn->Raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // The integrity check reads every page once; mapping the file spares copying each of them
  // into the page cache (three times faster on a large file). Nobody else writes these files.
  ORVEX_TRY(conn->Exec(fmt::format("PRAGMA mmap_size = {}", kMapBytes)));
  ORVEX_TRY(conn->Exec("SELECT count(*) FROM sqlite_master"));  // the ping
  return conn;
}

Status integrity(std::stop_token cancel, db::Connection& conn) {
  detail::Interruptible guard(conn, std::move(cancel));
  auto stmt = conn.Prepare("PRAGMA integrity_check");
  if (!stmt) return Fail(Wrap("Prüfung fehlgeschlagen", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("Prüfung fehlgeschlagen", row.error()));
  if (!*row) return Fail(Wrap("Prüfung fehlgeschlagen", Error("keine Antwort")));
  const std::string first = stmt->Text(0);
  if (first == "ok") return {};
  // SQLite's finding names pages and indexes in English: the log keeps it, the person reads why.
  Logf("Sicherung: Integritätsprüfung meldet: {}", first);
  return Fail("Datei ist beschädigt (die Integritätsprüfung findet Fehler)");
}

Status scrub(std::stop_token cancel, const std::string& path) {
  ORVEX_ASSIGN_OR_RETURN(conn, openFile(path, false));
  {
    detail::Interruptible guard(*conn, cancel);
    // The copy is flushed as a whole before it gets its backup name, and a crash before that
    // leaves a working file that is removed: a sync of every commit here would only wait.
    ORVEX_TRY(conn->Exec("PRAGMA synchronous = OFF"));
    // Deleted rows are overwritten with zeros where they lay, so no session token survives in
    // the file's free space.
    ORVEX_TRY(conn->Exec("PRAGMA secure_delete = ON"));
    for (std::string_view table : {"sessions", "webauthn_sessions"}) {
      // A database from before the passkey migration has no webauthn_sessions.
      ORVEX_ASSIGN_OR_RETURN(exists, conn->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"));
      exists.Bind(1, table);
      ORVEX_ASSIGN_OR_RETURN(found, exists.Step());
      const bool present = found && exists.Int(0) > 0;
      ORVEX_TRY(exists.Reset());
      if (!present) continue;
      if (auto st = conn->Exec("DELETE FROM " + std::string(table)); !st)
        return Fail(Wrap("Sessions entfernen", st.error()));
    }
    // The copy came vacuumed from VACUUM INTO; only pages the deletion freed have to go. Most
    // of the time the session tables fit their pages and there are none, which spares a second
    // rewrite of the whole file.
    ORVEX_ASSIGN_OR_RETURN(freelist, conn->Prepare("PRAGMA freelist_count"));
    ORVEX_ASSIGN_OR_RETURN(row, freelist.Step());
    const bool freed = !row || freelist.Int(0) > 0;
    ORVEX_TRY(freelist.Reset());
    if (freed) ORVEX_TRY(conn->Exec("VACUUM"));
  }
  return integrity(cancel, *conn);
}

// ---------------------------------------------------------------------------------------------
// Service

Service::Service(db::DB db, Options opts) : db_(std::move(db)), opts_(std::move(opts)) {
  if (opts_.Keep <= 0) opts_.Keep = kDefaultKeep;
}

Service::~Service() {
  on_cancel_.reset();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

std::string Service::ScheduleText() const {
  return fmt::format("täglich um {:02d}:{:02d} Uhr", opts_.Hour, opts_.Minute);
}

Result<std::vector<Info>> Service::List() const {
  std::vector<Info> out;
  std::error_code ec;
  fs::directory_iterator it(files::PathOf(opts_.Dir), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Fail(Errorf("open {}: {}", opts_.Dir, files::ErrorText(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("readdir {}: {}", opts_.Dir, files::ErrorText(ec)));
    const std::string name = files::TextOf(it->path().filename());
    const std::string_view kind = BackupKind(name);
    if (kind.empty()) continue;
    std::error_code stat_ec;
    if (it->is_directory(stat_ec) || stat_ec) continue;
    const auto size = it->file_size(stat_ec);
    if (stat_ec) continue;
    out.push_back(Info{name, std::string(kind), parseStamp(stampOf(name)),
                       static_cast<std::int64_t>(size)});
  }
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.Name > b.Name; });
  return out;
}

Result<std::string> Service::Path(std::string_view name) const {
  if (BackupKind(name).empty()) return Fail("ungültiger Name");
  std::string path = joinPath(opts_.Dir, name);
  if (auto info = files::Stat(path); !info) return Fail(fsError("stat", path, info.error()));
  return path;
}

Status Service::Delete(std::string_view name) const {
  ORVEX_ASSIGN_OR_RETURN(path, Path(name));
  if (auto removed = files::Remove(path); !removed) return Fail(fsError("remove", path, removed.error()));
  return {};
}

Result<Info> Service::Create(std::stop_token cancel, std::string_view kind) {
  const detail::EitherStop stop(std::move(cancel), server_stop_);
  std::lock_guard lock(mu_);
  return create(stop.Token(), kind);
}

Result<Info> Service::create(std::stop_token cancel, std::string_view kind) {
  ORVEX_TRY(detail::notStopped(cancel));
  ORVEX_TRY(detail::mkdirAll(opts_.Dir));

  // A stamp that any backup already carries, whatever its kind, is taken: two backups of
  // one second get consecutive stamps, so their order in the list is the order they were made.
  Time at = Now();
  std::string name, path;
  for (;; at += std::chrono::seconds(1)) {
    const std::string stamp = stampText(at);
    name = fmt::format("orvex-{}-{}.db", stamp, kind);
    path = joinPath(opts_.Dir, name);
    const bool taken = std::any_of(std::begin(kKinds), std::end(kKinds), [&](std::string_view k) {
      return exists(joinPath(opts_.Dir, fmt::format("orvex-{}-{}.db", stamp, k)));
    });
    if (!taken) break;
  }
  const std::string part = path + std::string(kPartSuffix);
  auto dropPart = [&] {
    (void)files::Remove(part);
    (void)files::Remove(part + "-journal");
  };
  dropPart();

  // The copy is created empty and owner-only first: VACUUM INTO accepts an empty target, and
  // the file never holds data under wider permissions (SQLite would use 0644).
  auto fd = files::Open(part, files::Access::CreateNew, 0600);
  if (!fd) return Fail(Wrap("Sicherung schreiben", fsError("open", part, fd.error())));
  (void)files::Close(*fd);

  // The disk writes the copy while the scrub and its integrity check read it back from the
  // cache. While VACUUM INTO makes it too only before a restore, which ends every session
  // anyway: disk writes on top of that copy's own work slow down the requests served
  // meanwhile (p99 of a list page 4 times that without a backup, against 1.5 times so).
  std::optional<detail::BackgroundFlush> flushing;
  if (kind == kKindPreRestore) flushing.emplace(std::vector<std::string>{part});
  {
    auto lease = db_->Borrow();
    if (!lease) {
      dropPart();
      return Fail(Wrap("Sicherung schreiben", lease.error()));
    }
    const CopyingConnection copying(**lease);
    detail::Interruptible guard(**lease, cancel);
    if (auto st = (*lease)->Exec("VACUUM INTO " + sqlLiteral(part)); !st) {
      dropPart();
      return Fail(Wrap("Sicherung schreiben", st.error()));
    }
  }
  if (auto st = detail::notStopped(cancel); !st) {
    dropPart();
    return Fail(st.error());
  }
  if (!flushing) flushing.emplace(std::vector<std::string>{part});
  if (auto st = scrub(cancel, part); !st) {
    dropPart();
    return Fail(st.error());
  }
  flushing.reset();
  // On disk before it gets its name, so even a power cut cannot leave a torn backup.
  if (auto st = detail::syncPath(part); !st) {
    dropPart();
    return Fail(st.error());
  }
  if (auto renamed = files::Rename(part, path); !renamed) {
    dropPart();
    return Fail(fsError("rename", part, renamed.error()));
  }
  (void)files::SyncFolder(opts_.Dir);

  auto info = files::Stat(path);
  if (!info) return Fail(fsError("stat", path, info.error()));
  return Info{name, std::string(kind), at, info->size};
}

void Service::Prune() const {
  auto list = List();
  if (!list) return;
  int autos = 0;
  for (const Info& info : *list) {
    if (info.Kind != kKindAuto) continue;
    if (++autos <= opts_.Keep) continue;
    const std::string path = joinPath(opts_.Dir, info.Name);
    if (files::Remove(path)) Logf("Datensicherung: alte Sicherung {} gelöscht", info.Name);
  }
}

std::pair<std::string, Time> Service::LastAutoError() const {
  std::lock_guard lock(st_mu_);
  return {last_err_, last_at_};
}

Time Service::nextRun(Time now) const {
  using namespace std::chrono;
  const CivilTime today = ToBerlin(now);
  auto at = [&](year_month_day date) {
    auto t = FromBerlin(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                        static_cast<int>(static_cast<unsigned>(date.day())), opts_.Hour, opts_.Minute, 0);
    return t ? *t : now + hours(24);  // Hour and Minute are checked by the caller
  };
  const year_month_day date{year(today.year), month(static_cast<unsigned>(today.month)),
                            day(static_cast<unsigned>(today.day))};
  const Time candidate = at(date);
  if (candidate > now) return candidate;
  // The next day at the configured time (not at a time that a spring gap shifted today's
  // candidate to), so the day after the change runs at its usual hour again.
  return at(year_month_day{sys_days(date) + days(1)});
}

void Service::runAuto(std::stop_token cancel) {
  auto made = Create(cancel, kKindAuto);
  {
    std::lock_guard lock(st_mu_);
    last_at_ = Now();
    last_err_ = made ? std::string() : db::UserText(made.error());
  }
  if (!made) {
    Logf("Datensicherung FEHLGESCHLAGEN: {}", made.error().Message());
    return;
  }
  Logf("Datensicherung: {} ({} Bytes)", made->Name, made->Size);
  Prune();
}

void Service::removeLeftovers() const {
  std::error_code ec;
  for (fs::directory_iterator it(files::PathOf(opts_.Dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = files::TextOf(it->path().filename());
    std::error_code type_ec;
    if (isLeftover(name) && it->is_regular_file(type_ec)) fs::remove(it->path(), type_ec);
  }
}

void Service::Start(CancelSignal& cancel) {
  server_stop_ = cancel.Token();
  removeLeftovers();
  if (!opts_.Schedule) return;
  task_ = std::jthread([this](std::stop_token stop) { schedule(stop); });
  // The server's signal stops the task like the Service's own end does.
  on_cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      cancel.Token(), std::function<void()>([this] { task_.request_stop(); }));
}

void Service::schedule(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  // Waits on the steady clock, so a change of the system clock neither shortens nor
  // lengthens a wait; true when the task is to end.
  auto sleep = [&](std::chrono::steady_clock::duration d) {
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return stop.stop_requested();
  };
  if (sleep(first_look_)) return;

  Time last_auto{};
  if (auto list = List()) {
    auto it = std::find_if(list->begin(), list->end(), [](const Info& i) { return i.Kind == kKindAuto; });
    if (it != list->end()) last_auto = it->Created;
  }
  if (last_auto < Now() - std::chrono::hours(24)) runAuto(stop);

  while (!stop.stop_requested()) {
    const Time now = Now();
    if (sleep(nextRun(now) - now)) return;
    runAuto(stop);
  }
}

}  // namespace orvex::backup
