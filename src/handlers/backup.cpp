// The backup page: the list of backups with download, restore and deletion, a backup on demand,
// and the restore of an uploaded backup file. Every action answers with a redirect back to the
// page and its outcome in the query, except a successful restore, which logs the
// administrator out and lands on the login page.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

#include "auth/auth.h"
#include "backup/backup.h"
#include "handlers/params.h"
#include "handlers/handlers.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

constexpr std::string_view kConfirmMissing = "Bitte bestätige, dass der aktuelle Stand ersetzt werden soll.";

// 303 to the page with `message` under "ok" or "err".
void backupRedirect(http::ResponseWriter& w, http::Request& r, std::string_view key,
                    std::string_view message) {
  http::Redirect(w, r, fmt::format("/admin/backup?{}={}", key, http::QueryEscape(message)), 303);
}

std::string_view trimSpace(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The content of an uploaded form file, whether the parser kept it in memory or on disk.
class FormFileStream : public backup::ByteStream {
 public:
  explicit FormFileStream(const http::FormFile& file) : file_(file) {
    if (file_.temp_path.empty()) return;
    if (auto fd = files::Open(file_.temp_path, files::Access::Read)) fd_ = *fd;
    else open_error_ = fd.error();
  }
  ~FormFileStream() override {
    if (fd_ >= 0) (void)files::Close(fd_);
  }
  FormFileStream(const FormFileStream&) = delete;
  FormFileStream& operator=(const FormFileStream&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (file_.temp_path.empty()) {
      const std::size_t n = std::min(len, file_.data.size() - pos_);
      std::memcpy(buf, file_.data.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (fd_ < 0) return Fail(Errorf("open {}: {}", file_.temp_path, files::ErrorText(open_error_)));
    auto n = files::Read(fd_, buf, len);
    if (!n) return Fail(Errorf("read {}: {}", file_.temp_path, files::ErrorText(n.error())));
    return *n;
  }

 private:
  const http::FormFile& file_;
  int fd_ = -1;
  std::error_code open_error_;
  std::size_t pos_ = 0;
};

// Held by a restore from its session check to its end (see Handlers::restore).
std::mutex restore_mu;

}  // namespace

void Handlers::SetBackup(backup::Service* service) { backup_ = service; }

void Handlers::GetBackup(W& w, R& r) {
  PageCtx ctx = baseCtx(r, "Datensicherung", "backup");
  ctx.Flash = flashMsg(r);
  std::vector<backup::Info> backups;
  if (auto list = backup_->List()) {
    backups = std::move(*list);
  } else {
    ctx.Flash = FlashMsg{"error", "Sicherungen nicht lesbar: " + shownText(r, list.error())};
  }
  const auto [last_err, last_at] = backup_->LastAutoError();
  r_.Render(w, "admin_backup", ctx, [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("DIR", backup_->Dir());
    d.SetIntValue("KEEP", backup_->Keep());
    d.SetIntValue("MAX_MB", backup::kMaxUploadMB);
    if (backup_->Scheduled()) {
      d.ShowSection("SCHEDULED");
      d.SetValue("SCHEDULE", backup_->ScheduleText());
    } else {
      d.ShowSection("NOT_SCHEDULED");
    }
    if (!last_err.empty()) {
      auto* box = d.AddSectionDictionary("LAST_ERR");
      box->SetValue("LAST_ERR", last_err);
      box->SetValue("LAST_ERR_AT", berlinTime(last_at));
    }
    for (const backup::Info& b : backups) {
      auto* row = d.AddSectionDictionary("BACKUPS");
      row->SetValue("NAME", b.Name);
      row->SetValue("CREATED", berlinTime(b.Created));
      row->SetValue("KIND_LABEL", b.KindLabel());
      row->SetValue("SIZE", fileSize(b.Size));
    }
    if (backups.empty()) d.ShowSection("NO_BACKUPS");
  });
}

void Handlers::PostBackupCreate(W& w, R& r) {
  auto made = backup_->Create({}, backup::kKindManual);
  if (!made) {
    backupRedirect(w, r, "err", "Sicherung fehlgeschlagen: " + shownText(r, made.error()));
    return;
  }
  (void)store_.LogAudit(actingUserID(r), auth::kAuditBackupCreated, "system", 0);
  backupRedirect(w, r, "ok", "Sicherung " + made->Name + " erstellt.");
}

void Handlers::GetBackupDownload(W& w, R& r) {
  const std::string name = r.PathValue("name");
  auto path = backup_->Path(name);
  if (!path) {
    http::NotFound(w, r);
    return;
  }
  (void)store_.LogAudit(actingUserID(r), auth::kAuditBackupDownloaded, "system", 0);
  w.Header().Set("Content-Type", "application/vnd.sqlite3");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  http::ServeFile(w, r, *path);
}

void Handlers::PostBackupDelete(W& w, R& r) {
  const std::string name = r.PathValue("name");
  if (auto st = backup_->Delete(name); !st) {
    backupRedirect(w, r, "err", "Löschen fehlgeschlagen: " + shownText(r, st.error()));
    return;
  }
  (void)store_.LogAudit(actingUserID(r), auth::kAuditBackupDeleted, "system", 0);
  backupRedirect(w, r, "ok", "Sicherung " + name + " gelöscht.");
}

void Handlers::PostBackupRestore(W& w, R& r) {
  if (r.FormValue("confirm") != "1") {
    backupRedirect(w, r, "err", kConfirmMissing);
    return;
  }
  const std::string name = r.PathValue("name");
  auto path = backup_->Path(name);
  if (!path) {
    backupRedirect(w, r, "err", "Sicherung nicht gefunden.");
    return;
  }
  restore(w, r, *path, name);
}

void Handlers::PostBackupUpload(W& w, R& r) {
  // The CSRF guard has parsed the multipart body already; this only reads the parsed form.
  if (r.FormValue("confirm") != "1") {
    backupRedirect(w, r, "err", kConfirmMissing);
    return;
  }
  const http::FormFile* file = r.File("file");
  if (file == nullptr) {
    backupRedirect(w, r, "err", "Bitte eine Sicherungsdatei auswählen.");
    return;
  }
  std::string stored;
  {
    FormFileStream content(*file);
    auto saved = backup_->SaveUpload(content);
    if (!saved) {
      backupRedirect(w, r, "err", "Hochladen fehlgeschlagen: " + shownText(r, saved.error()));
      return;
    }
    stored = std::move(*saved);
  }
  restore(w, r, stored, file->filename);
  // Reading an upload that is a WAL-mode database leaves SQLite's companion files beside it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)files::Remove(stored + suffix);
}

void Handlers::restore(W& w, R& r, const std::string& path, std::string_view shown_name) {
  // A restore ends every session. A request that waited here for another restore (a double
  // click, a second tab) carries a login that no longer exists: restoring again would only
  // make a safety copy of the data just restored and name that copy as the previous state.
  std::lock_guard lock(restore_mu);
  if (!auth_.UserFromRequest(r)) {
    http::Redirect(w, r, "/login", 303);
    return;
  }
  auto safety = backup_->Restore({}, path);
  if (!safety) {
    backupRedirect(w, r, "err",
                   std::string(trimSpace("Wiederherstellung abgebrochen: " + shownText(r, safety.error()))));
    return;
  }
  // The entry lands in the restored database. The acting administrator's id may not exist
  // there (a backup of another server); the entry is then kept without a user instead of lost.
  const std::int64_t acting = actingUserID(r);
  if (!store_.LogAudit(acting, auth::kAuditBackupRestored, "system", 0))
    (void)store_.LogAudit(0, auth::kAuditBackupRestored, "system", 0);
  auth_.Logout(w, r);  // the session row is gone already; this clears the cookie
  const std::string info =
      fmt::format("Die Daten aus {} wurden wiederhergestellt. Der vorherige Stand ist als {} gesichert. "
                  "Bitte melde dich neu an.",
                  shown_name, safety->Name);
  http::Redirect(w, r, "/login?info=" + http::QueryEscape(info), 303);
}

}  // namespace orvex::handlers
