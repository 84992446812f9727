// The server's start-up sequence, its main wait and its graceful stop.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "assets/assets.h"
#include "auth/auth.h"
#include "backup/backup.h"
#include "common/duration.h"
#include "common/files.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/version.h"
#include "config/config.h"
#include "db/db.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "http/http.h"
#include "server/server.h"
#include "platform/platform.h"
#include "store/store.h"
#include "updater/updater.h"

namespace orvex::app {
namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr std::int64_t kMaxLoginBodyBytes = 64 * 1024;
constexpr auto kShutdownGrace = std::chrono::milliseconds(5000);
constexpr auto kSessionPurgeInterval = std::chrono::hours(1);
constexpr config::ClockTime kDefaultBackupTime{2, 30};

}  // namespace

std::string DataFolder(std::string_view db_path) {
  auto abs = AbsolutePath(db_path);  // a failure leaves the folder relative
  return files::TextOf(files::PathOf(abs ? *abs : std::string(db_path)).parent_path());
}

namespace {

// The folder of the backup files: the configured one, else "backups" beside the database.
std::string backupFolder(const config::Config& cfg) {
  if (!cfg.BackupDir.empty()) return cfg.BackupDir;
  auto abs = AbsolutePath(cfg.DBPath);  // a failure leaves the folder relative, as "backups"
  if (!abs) return "backups";
  return files::TextOf(files::PathOf(*abs).parent_path() / "backups");
}

}  // namespace

Status SaveAdminPasswordFile(const std::string& db_path, std::string_view title,
                             std::string_view logged, std::string_view password) {
  auto abs = AbsolutePath(db_path);
  const std::filesystem::path dir = abs ? files::PathOf(*abs).parent_path() : std::filesystem::path(".");
  const std::string path = files::TextOf(dir / "initial-admin-password.txt");
  auto fd = files::Open(path, files::Access::Replace, 0600);
  if (!fd) return Fail(fmt::format("{}: {}", path, fd.error().message()));
  const std::string text = fmt::format(
      "ORVEX — {}\nUsername: admin\nPasswort: {}\n"
      "Bitte SOFORT nach Login ändern und diese Datei danach löschen.\n",
      title, password);
  const bool written = files::WriteAll(*fd, text).has_value();
  const bool closed = files::Close(*fd).has_value();
  if (!written || !closed) return Fail(fmt::format("{}: nicht vollständig geschrieben", path));
  Logf("{}; das Passwort steht in {}", logged, path);
  return {};
}

namespace {

// The update service as the updater sees it, over one service manager that the updater's
// calls share (a manager is not safe for concurrent use).
updater::InstallService updateService(const UpdateSeams& seams) {
  struct Shared {
    std::mutex mu;
    std::unique_ptr<platform::ServiceManager> manager;
  };
  auto shared = std::make_shared<Shared>();
  if (seams.service_manager) shared->manager = seams.service_manager();
  updater::InstallService service;
  service.can_install = [shared]() -> std::pair<bool, std::string> {
    std::lock_guard lock(shared->mu);
    if (!shared->manager) return {false, "Kein Dienstverwalter auf diesem System."};
    auto answer = platform::platformCanInstall(*shared->manager);
    return {answer.can_install, answer.reason};
  };
  service.trigger = [shared]() -> Status {
    std::lock_guard lock(shared->mu);
    if (!shared->manager) return Fail("kein Dienstverwalter");
    if (auto started = platform::platformTriggerInstall(*shared->manager); !started)
      return Fail(started.error().message);
    return {};
  };
  service.apply_result = [shared]() -> Result<updater::InstallService::ApplyState> {
    std::lock_guard lock(shared->mu);
    if (!shared->manager) return Fail("kein Dienstverwalter");
    auto result = platform::platformApplyResult(*shared->manager);
    if (!result) return Fail(result.error().message);
    return updater::InstallService::ApplyState{result->stopped, result->failed};
  };
  return service;
}

// The one-slot queue between the server task and run: the server task puts at most one
// error; the cancellation signal wakes the same waiter.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;
  bool cancelled = false;
};

}  // namespace

Status run(CancelSignal& cancel, const RunOptions& options) {
  // 1. Configuration.
  const config::Config cfg = config::Load();

  // 2-3. Database and migrations; the handle closes when run returns.
  auto opened = db::Open(cfg.DBPath);
  if (!opened) return Fail(Wrap("DB öffnen", opened.error()));
  db::DB db = std::move(*opened);
  ORVEX_TRY_WRAP(db::Migrate(db), "Migration");

  // 4. Auth service with its login limiter (5 attempts per 60 seconds).
  std::unique_ptr<auth::Service> auth = auth::NewService(db, cfg.SessionTTL, cfg.BehindProxy);

  // 5. Passkey service; configured relying-party settings are checked now.
  auto passkeys = auth::NewPasskeyService(db, *auth, cfg.RPID, cfg.RPOrigins);
  if (!passkeys) return Fail(Wrap("Passkey-Dienst", passkeys.error()));

  // 6. First administrator; a generated password is shown once, on standard output only — in
  // a service, whose standard output is the log, it goes to an owner-only file instead.
  auto admin_password = auth->EnsureAdmin();
  if (!admin_password) return Fail(Wrap("Admin anlegen", admin_password.error()));
  if (!admin_password->empty()) {
    if (options.service)
      ORVEX_TRY_WRAP(SaveAdminPasswordFile(cfg.DBPath, "Initialer Admin-Account",
                                           "Initialer Admin-Account angelegt", *admin_password),
                     "Admin anlegen");
    else
      auth::LogInitialPassword(*admin_password);
  }

  // 7. Template and static trees, both carried inside the executable.
  const auto templates = assets::Templates();
  if (templates.empty()) return Fail(Wrap("Templates FS", Error("keine Vorlagen eingebettet")));
  const auto static_tree = assets::StaticTree();
  if (static_tree.empty()) return Fail(Wrap("Static FS", Error("keine Dateien eingebettet")));

  // 8. Renderer: every template is parsed now, so a broken one stops the start.
  auto renderer = handlers::NewRenderer(templates);
  if (!renderer) return Fail(Wrap("Templates", renderer.error()));

  // 9. Store and the Handlers record.
  store::Store store(db);
  handlers::Handlers handlers(*renderer, *auth, store, **passkeys);
  handlers.SetAgingDays(cfg.AgingDays);

  // 10. Backup folder.
  const std::string backup_dir = backupFolder(cfg);

  // 11. Backup time.
  config::ClockTime backup_time = kDefaultBackupTime;
  if (auto parsed = config::ParseBackupTime(cfg.BackupTime)) {
    backup_time = *parsed;
  } else {
    Logf("ORVEX_BACKUP_TIME {} ungültig — nehme 02:30", Quote(cfg.BackupTime));
  }

  // 12. Backup service; its schedule task ends on `cancel` (or when run returns).
  backup::Service backups(db, backup::Options{backup_dir, cfg.BackupKeep, !cfg.BackupDisabled,
                                              backup_time.hour, backup_time.minute});
  backups.Start(cancel);
  handlers.SetBackup(&backups);
  if (backups.Scheduled())
    Logf("Datensicherung: {} nach {} (behalte {})", backups.ScheduleText(), backups.Dir(), backups.Keep());

  // 13. Update distribution.
  if (!cfg.UpdatesDir.empty()) Logf("Update-Server: liefere {} unter /updates/ aus", cfg.UpdatesDir);

  // 14. Updater and its check task. pending.json and the downloads go to the data folder,
  // which the update service reads as untrusted; update.log is written by the update service
  // into the service folder (the working directory), where only the administrator writes.
  const UpdateSeams& seams = updateSeams();
  handlers.SetReleaseKey(seams.release_key);
  std::unique_ptr<updater::Updater> updater;
  if (!cfg.UpdateDisabled) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);  // a failure leaves it relative
    updater::Options options;
    options.ManifestURL = cfg.UpdateURL;
    options.StageDir = files::TextOf(files::PathOf(DataFolder(cfg.DBPath)) / "updates");
    options.DataDir = files::TextOf(cwd);
    options.AutoCheck = true;
    options.OnInstalled = [&store](std::stop_token, std::int64_t user, const std::string&) {
      (void)store.LogAudit(user, auth::kAuditUpdateInstalled, "system", 0);
    };
    options.Service = updateService(seams);
    options.ReleaseKey = seams.release_key;
    updater = updater::Updater::New(std::move(options));
    updater->Start(cancel.Token());
    handlers.SetUpdater(updater.get());
  }

  // 15. Session purger: expired sessions and passkey ceremonies every hour. The thread ends
  // on `cancel`; its destructor joins it when run returns.
  std::jthread session_purger = handlers::StartSessionPurger(
      cancel.Token(), *auth, [&passkeys] { (*passkeys)->PurgeExpiredSessions(); },
      kSessionPurgeInterval);

  // 16. Static-file handler over the static tree (content type by extension, nothing added).
  http::Handler static_files = http::EmbeddedFileServer(static_tree);

  // 17. The handler tree.
  http::Handler handler = server::New(handlers, *auth, static_files, cfg.UpdatesDir);

  // 18. HTTP server.
  http::ServerOptions server_options;
  server_options.addr = cfg.Addr;
  server_options.read_header_timeout = kReadHeaderTimeout;
  // Uploads are received only for a valid session: the body comes in before any guard runs.
  server_options.admit_upload = [&auth](const http::Request& r) { return auth->UserFromRequest(r).has_value(); };
  // The login form is a name and a password of at most 72 bytes: anyone may send it, so a body
  // far beyond that is refused before it is read, not received up to the forms' 10 MiB.
  server_options.route_body_limit = [](const http::Request& r) -> std::int64_t {
    return r.path == "/login" ? kMaxLoginBodyBytes : -1;
  };
  http::Server server(server_options, handler);

  // 19. Server task.
  Outcome outcome;
  const auto wake = cancel.Register([&] {
    std::lock_guard lock(outcome.mu);
    outcome.cancelled = true;
    outcome.cv.notify_all();
  });
  std::thread server_task([&] {
    Status served = server.Listen();
    // Only a bound socket is listening: a taken port logs its error, never this line.
    if (served)
      Logf("ORVEX {} lauscht auf {} (DB {}, Session-TTL {})", kVersion, cfg.Addr, cfg.DBPath,
           FormatDuration(cfg.SessionTTL));
    // Asked for any port (":0", as tests do): say which one it is.
    if (served && cfg.Addr.ends_with(":0")) Logf("Port {}", server.Port());
    if (served) served = server.Serve();
    if (!served) {
      std::lock_guard lock(outcome.mu);
      if (!outcome.error) outcome.error = Wrap("Server", served.error());
      outcome.cv.notify_all();
    }
  });

  // 20. Wait for the signal or a server error.
  std::optional<Error> failure;
  {
    std::unique_lock lock(outcome.mu);
    outcome.cv.wait(lock, [&] { return outcome.cancelled || outcome.error.has_value(); });
    failure = outcome.error;
  }
  cancel.Unregister(wake);
  if (failure) {
    server_task.join();  // the task has ended: it put the error as its last act
    return Fail(*failure);
  }
  Logf("Shutdown...");
  server.Shutdown(kShutdownGrace);
  server_task.join();
  return {};
}

}  // namespace orvex::app
