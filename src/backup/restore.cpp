// Validation of candidate files, storing an upload, and restoring a backup into the live
// database.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "common/files.h"

namespace orvex::backup {
namespace {

using detail::fsError;

constexpr std::string_view kSQLiteHeader{"SQLite format 3\0", 16};
constexpr std::size_t kCopyBuffer = 64 * 1024;

Error notOurs(std::string_view why) {
  return Errorf("Das ist keine ORVEX-Sicherung ({}).", why);
}

// Reads the first 16 bytes of the file; the open error when it cannot be opened.
Result<std::string> fileHead(const std::string& path) {
  auto fd = files::Open(path, files::Access::Read);
  if (!fd) return Fail(fsError("open", path, fd.error()));
  std::string head(kSQLiteHeader.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = files::Read(*fd, head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)files::Close(*fd);
  head.resize(got);
  return head;
}

Result<std::int64_t> countOf(db::Connection& conn, std::string_view sql, std::string_view arg = {}) {
  ORVEX_ASSIGN_OR_RETURN(stmt, conn.Prepare(sql));
  if (!arg.empty()) stmt.Bind(1, arg);
  ORVEX_ASSIGN_OR_RETURN(row, stmt.Step());
  if (!row) return Fail("keine Zeile");
  return stmt.Int(0);
}

Result<std::int64_t> pageSize(db::Connection& conn) {
  return countOf(conn, "PRAGMA page_size");
}

// The checks that need the opened candidate, after its header has been seen.
Status validateOpened(std::stop_token cancel, db::Connection& conn) {
  ORVEX_TRY(integrity(cancel, conn));
  for (std::string_view table : {"users", "roles", "vehicles", "schema_migrations"}) {
    auto n = countOf(conn, "SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name=?", table);
    if (!n || *n == 0) return Fail(notOurs(fmt::format("Tabelle {} fehlt", table)));
  }
  // Our schema has neither. A trigger restored into the live database would run on every later
  // write, a view on every read that names it: code from a file of unknown origin.
  auto code = countOf(conn, "SELECT COUNT(1) FROM sqlite_master WHERE type IN ('trigger','view')");
  if (!code || *code != 0) return Fail(notOurs("enthält Trigger oder Views"));

  ORVEX_ASSIGN_OR_RETURN(known, db::KnownMigrations());
  ORVEX_ASSIGN_OR_RETURN(stmt, conn.Prepare("SELECT name FROM schema_migrations"));
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, stmt.Step());
    if (!row) break;
    const std::string name = stmt.Text(0);
    if (!known.contains(name))
      return Fail(Errorf("Die Sicherung stammt von einer neueren ORVEX-Version (Migration {}) — "
                         "bitte zuerst ORVEX aktualisieren.",
                         name));
  }
  ORVEX_ASSIGN_OR_RETURN(admins, countOf(conn, "SELECT COUNT(1) FROM users WHERE role = 'admin'"));
  if (admins == 0)
    return Fail("Die Sicherung enthält keinen Admin-Account — nach dem Einspielen könnte sich "
                "niemand mehr anmelden.");
  return {};
}

bool allZero(std::string_view bytes) {
  // Equal to itself shifted by one and starting with zero: every byte is zero.
  return !bytes.empty() && bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

std::string randomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:010d}", rng() % 10000000000ULL);
}

}  // namespace

Status Validate(std::stop_token cancel, const std::string& path) {
  ORVEX_ASSIGN_OR_RETURN(head, fileHead(path));
  if (head != kSQLiteHeader) return Fail(notOurs("keine SQLite-Datenbank"));
  auto conn = openFile(path, true);
  if (!conn) return Fail(Wrap("Datei lässt sich nicht öffnen", conn.error()));
  return validateOpened(std::move(cancel), **conn);
}

Result<Info> Service::Restore(std::stop_token caller_cancel, const std::string& path) {
  const detail::EitherStop stop(std::move(caller_cancel), server_stop_);
  const std::stop_token cancel = stop.Token();
  std::lock_guard lock(mu_);
  ORVEX_TRY(detail::notStopped(cancel));
  ORVEX_TRY(Validate(cancel, path));

  // The online backup into a WAL database refuses a source of another page size, after the
  // safety backup would already have been made; so that case is refused here, untouched.
  {
    auto candidate = openFile(path, true);
    if (!candidate) return Fail(Wrap("Datei lässt sich nicht öffnen", candidate.error()));
    ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
    ORVEX_ASSIGN_OR_RETURN(theirs, pageSize(**candidate));
    ORVEX_ASSIGN_OR_RETURN(ours, pageSize(*lease));
    if (theirs != ours)
      return Fail(Errorf("Die Sicherung hat eine Seitengröße von {} Bytes, die laufende Datenbank "
                         "{} Bytes — so lässt sie sich nicht einspielen.",
                         theirs, ours));
  }

  // From the safety backup until the copy is in place and the sessions are gone no other
  // write enters: each confirmed write is in exactly one of the two files, and none lands in
  // the restored state on behalf of a session the restore removes. Writers wait meanwhile
  // (bounded by the busy timeout).
  const db::Pool::WriteHold writes_held = db_->HoldWrites();
  auto safety = create(cancel, kKindPreRestore);
  if (!safety)
    return Fail(Wrap("Sicherung des aktuellen Stands fehlgeschlagen — nichts verändert", safety.error()));

  Status copied;
  {
    auto lease = db_->Borrow();
    if (!lease) return Fail(lease.error());
    // Every page goes into the write-ahead log and then, by a checkpoint, into the database
    // file; SQLite syncs each file once. Writing both out while they grow spares most of the
    // wait for those syncs. The checkpoint runs here, while they are written out, instead of
    // in the next write of whichever request comes first (the copy's commit does not start
    // one); PASSIVE, so it waits for no reader and leaves what a reader still needs.
    const detail::BackgroundFlush flushing({db_->Path() + "-wal", db_->Path()});
    copied = db::BackupInto(**lease, fileURI(path) + "?mode=ro", cancel);
    if (copied) (void)(*lease)->Exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
  if (!copied)
    return Fail(Wrap(fmt::format("Wiederherstellung fehlgeschlagen (aktueller Stand gesichert als {})",
                                 safety->Name),
                     copied.error()));
  // Idle connections hold the old schema and statements; fresh ones start clean.
  db_->CloseIdle();

  if (auto st = db::Migrate(db_); !st) return Fail(Wrap("Migration nach Wiederherstellung", st.error()));
  if (auto lease = db_->Borrow()) {
    for (std::string_view table : {"sessions", "webauthn_sessions"})
      (void)(*lease)->Exec("DELETE FROM " + std::string(table));
  }
  return *safety;
}

Result<std::string> Service::SaveUpload(ByteStream& in) const {
  ORVEX_TRY(detail::mkdirAll(opts_.Dir));
  std::string path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    path = files::TextOf(files::PathOf(opts_.Dir) / ("upload-" + randomDigits() + ".tmp"));
    auto opened = files::Open(path, files::Access::CreateNew, 0600);
    if (opened) fd = *opened;
    else if (opened.error() != std::errc::file_exists || attempt > 100) return Fail(fsError("open", path, opened.error()));
  }

  std::optional<Error> failure;
  std::int64_t copied = 0;
  std::string buf(kCopyBuffer, '\0');
  while (copied <= kMaxUploadBytes) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), kMaxUploadBytes + 1 - copied));
    auto n = in.Read(buf.data(), want);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (allZero(std::string_view(buf.data(), *n))) {
      // A run of zeros becomes a hole: the file reads the same and costs no disk writes.
      if (auto skipped = files::Skip(fd, static_cast<std::int64_t>(*n)); !skipped)
        failure = fsError("seek", path, skipped.error());
      if (failure) break;
      copied += static_cast<std::int64_t>(*n);
      continue;
    }
    if (auto written = files::WriteAll(fd, std::string_view(buf.data(), *n)); !written) {
      failure = fsError("write", path, written.error());
      break;
    }
    copied += static_cast<std::int64_t>(*n);
  }
  // A trailing hole needs the length set explicitly.
  if (!failure) {
    if (auto cut = files::Truncate(fd, copied); !cut) failure = fsError("truncate", path, cut.error());
  }
  if (auto closed = files::Close(fd); !closed && !failure) failure = fsError("close", path, closed.error());
  if (!failure && copied > kMaxUploadBytes) failure = Errorf("Datei ist zu groß (max. {} MB)", kMaxUploadMB);
  if (failure) {
    (void)files::Remove(path);
    return Fail(*failure);
  }
  return path;
}

}  // namespace orvex::backup
