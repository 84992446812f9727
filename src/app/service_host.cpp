// The service host: running as the web-server service or the update service, the log files of
// service mode, "service ACTION" and "update-apply" — all over the platform's service manager
// (the service control manager on Windows, systemd on Linux).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "common/files.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/system.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/services.h"
#include "updater/updater.h"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;

Error fromSys(const platform::SysError& e) { return Error(e.message); }

// The service folder: that of the configuration file (already the working directory), else the
// program's folder, which then becomes the working directory.
Result<std::string> serviceFolder(const std::string& config_path) {
  if (!config_path.empty()) return files::TextOf(files::PathOf(config_path).parent_path());
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(fromSys(exe.error()));
  const std::string dir = files::TextOf(files::PathOf(*exe).parent_path());
  std::error_code ec;
  fs::current_path(files::PathOf(dir), ec);
  if (ec) return Fail(fmt::format("chdir {}: {}", dir, ec.message()));
  return dir;
}

// A log file larger than the limit is moved aside to "<path>.old" (replacing an older one)
// before it is opened again; a failure to move only means the file keeps growing.
void rotateLog(const std::string& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto info = files::Stat(path);
  if (!info || static_cast<std::uintmax_t>(info->size) <= limit) return;
  (void)files::Rename(path, path + ".old");
}

constexpr std::uintmax_t kServiceLogLimit = 10485760;  // 10 MiB

// The web server's data folder, as the configuration (already in the environment) names it.
std::string dataFolder() { return DataFolder(config::Load().DBPath); }

// The release key of the program's update seams (the built-in one outside the update chain's
// test programs); update.log goes to the service folder, which only the administrator writes,
// while pending.json and the setup come from the web server's data folder.
updater::ApplyOptions applyOptions(const std::string& service_folder, const std::string& config_path) {
  updater::ApplyOptions options;
  options.ReleaseKey = updateSeams().release_key;
  options.LogDir = service_folder;
  options.ConfigPath = config_path;
  return options;
}

std::optional<std::string> applyPending(const std::string& service_folder, const std::string& config_path) {
  if (auto r = updater::ApplyPending(dataFolder(), applyOptions(service_folder, config_path)); !r)
    return r.error().Message();
  return std::nullopt;
}

Result<int> runUpdateService(const std::string& folder, const std::string& config_path) {
  // Without its log the update still runs; its messages then go to standard error (the
  // journal). A service folder that others could change gets no log at all: ApplyPending
  // refuses it, and only standard error hears why.
  bool logged = false;
  if (platform::CheckOnlyAdminWrites(folder))
    logged = SetLogFile(files::TextOf(files::PathOf(folder) / "update.log"), 0644).has_value();
  auto code = platform::RunDispatcher(platform::kUpdateServiceName,
                                      [&](const std::vector<std::string>&, platform::ControlQueue&,
                                          platform::StatusSink& status) {
                                        return platform::executeApply(status, [&] {
                                          auto failed = applyPending(folder, config_path);
                                          if (failed && !logged) Logf("Update-Dienst: FEHLER: {}", *failed);
                                          return failed;
                                        });
                                      });
  if (!code) {
    Logf("Update-Dienst: {}", code.error().message);
    return Fail(fromSys(code.error()));
  }
  return *code;
}

Result<int> runWebService() {
  const std::string configured = GetEnv("ORVEX_LOG").value_or("");
  const std::string log_path =
      !configured.empty() ? configured : files::TextOf(files::PathOf(dataFolder()) / "orvex.log");
  rotateLog(log_path, kServiceLogLimit);
  // The logger writes to standard error, so logger, standard output and standard error all
  // land in the file.
  if (auto r = platform::RedirectOutputTo(log_path); !r) return Fail(fromSys(r.error()));
  auto code = platform::RunDispatcher(
      platform::kWebServiceName,
      [](const std::vector<std::string>&, platform::ControlQueue& requests, platform::StatusSink& status) {
        return platform::executeWebServer(
            requests, status,
            [](std::stop_token stop) -> std::optional<std::string> {
              CancelSignal cancel;
              std::stop_callback fire(stop, [&] { cancel.Fire(); });
              RunOptions options;
              options.service = true;
              if (auto r = run(cancel, options); !r) return r.error().Message();
              return std::nullopt;
            },
            [](const std::string& line) { LogLine(line); });
      });
  if (!code) {
    Logf("Dienst: {}", code.error().message);
    return Fail(fromSys(code.error()));
  }
  return *code;
}

const platform::Console& console() {
  static const platform::Console c{
      [](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      [](const std::string& line) { LogLine(line); },
  };
  return c;
}

}  // namespace

bool isWindowsService(bool service_flag) { return service_flag || platform::StartedByServiceManager(); }

Result<int> runService(const std::string& config_path, bool update_service) {
  auto folder = serviceFolder(config_path);
  if (!folder) return Fail(folder.error());
  return update_service ? runUpdateService(*folder, config_path) : runWebService();
}

Status serviceCommand(std::string_view action, const std::string& config_path) {
  if (action != "install" && action != "uninstall" && action != "start" && action != "stop")
    return Fail(fmt::format("unbekannte Aktion {} (install|uninstall|start|stop)", Quote(action)));
  std::unique_ptr<platform::ServiceManager> manager;
  std::string exe;
  if (action == "install") {
    auto path = platform::ExecutablePath();
    if (!path) return Fail(fromSys(path.error()));
    exe = *path;
    // The services will run in the service folder: a relative ORVEX_DB is read from there.
    std::error_code ec;
    const fs::path base = config_path.empty() ? files::PathOf(exe).parent_path() : fs::current_path(ec);
    const fs::path db = base / files::PathOf(config::Load().DBPath);
    manager = platform::InstallingServiceManager(files::TextOf(db.lexically_normal().parent_path()));
  } else {
    manager = platform::SystemServiceManager();
  }
  platform::ServiceContext ctx{*manager, platform::RealClock(), console()};
  platform::SysStatus done;
  if (action == "install") {
    done = platform::installService(ctx, exe, config_path);
  } else if (action == "uninstall") {
    done = platform::uninstallService(ctx);
  } else if (action == "start") {
    done = platform::startService(ctx);
  } else {
    done = platform::stopService(ctx);
  }
  if (!done) return Fail(fromSys(done.error()));
  return {};
}

Status updateApplyCommand(const std::string& config_path) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return Fail(fmt::format("Arbeitsverzeichnis: {}", ec.message()));
  const std::string folder =
      config_path.empty() ? files::TextOf(cwd) : files::TextOf(files::PathOf(config_path).parent_path());
  return updater::ApplyPending(dataFolder(), applyOptions(folder, config_path));
}

}  // namespace orvex::app
