#include "platform/services.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;

// "prefix: message", keeping the system code for callers that test it.
std::unexpected<SysError> wrap(const std::string& prefix, const SysError& err) {
  // Prefixes can nest, as in "service: Berechtigungen setzen: message", when ensureService fails
  // inside installService.
  return SysFail(err.code, prefix + ": " + err.message);
}

ServiceConfig configOf(const ServiceDef& def, const std::string& executable, const std::vector<std::string>& args) {
  ServiceConfig c;
  c.name = def.name;
  c.display_name = def.display_name;
  c.start_type = def.start_type;
  c.executable = executable;
  c.arguments = args;
  c.account = def.account;
  return c;
}

// Appends one argument quoted so that the system's parser gives it back unchanged.
void appendQuoted(std::string& out, const std::string& arg) {
  // Without the pair of quotes an empty argument would vanish from the command line and shift
  // those after it.
  if (arg.empty()) {
    out += "\"\"";
    return;
  }
  const bool needs_quotes = arg.find_first_of(" \t") != std::string::npos;
  if (!needs_quotes && arg.find('"') == std::string::npos) {
    out += arg;  // backslashes not followed by a quote stay literal
    return;
  }
  if (needs_quotes) out += '"';
  // Counts the backslashes directly before the current character, as they have a special meaning
  // only in front of a quote. For a\"b the count is 1 at the quote, so two more are added and the
  // result is a\\\"b.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  if (needs_quotes) {
    out.append(backslashes, '\\');
    out += '"';
  }
}

// Only a failed ChangeConfig aborts the update. Description and delayed start are secondary for a
// service that already exists, so their failures become notices. Delayed start is written even
// when false, to clear an earlier setting.
SysStatus updateService(ServiceContext& ctx, const ServiceConfig& config, const ServiceDef& def) {
  if (auto r = ctx.manager.ChangeConfig(config); !r) return r;
  if (auto r = ctx.manager.SetDescription(def.name, def.description); !r)
    ctx.console.notice("Hinweis: Beschreibung nicht gesetzt: " + r.error().message);
  if (auto r = ctx.manager.SetDelayedStart(def.name, def.delayed_start); !r)
    ctx.console.notice("Hinweis: verzögerter Start nicht gesetzt: " + r.error().message);
  return {};
}

}  // namespace

// The order matters: installService goes front to back and uninstallService back to front. The
// list is static, so the returned reference stays valid.
const std::vector<ServiceDef>& serviceDefs() {
  static const std::vector<ServiceDef> defs = {
      {
          .name = kWebServiceName,
          .display_name = "ORVEX Bestandsverwaltung",
          .description = "ORVEX — Fahrzeugbestandswerkzeug (Webserver)",
          .account = "NT AUTHORITY\\LocalService",
          .start_type = StartType::Automatic,
          .delayed_start = true,
          .extra_args = {},
          .sddl = "",
          .recovery = true,
      },
      {
          .name = kUpdateServiceName,
          .display_name = "ORVEX Update",
          .description = "Installiert signierte ORVEX-Updates, wenn ein*e Admin sie in ORVEX anstößt. Läuft nur kurz.",
          .account = "LocalSystem",
          .start_type = StartType::OnDemand,
          .delayed_start = false,
          .extra_args = {"update-apply"},
          .sddl = kUpdateServiceSDDL,
          .recovery = false,
      },
  };
  return defs;
}

// The three delays apply to the first, second and third failure, and further failures repeat the
// last one, 30s. After 86400 seconds, one day, without a failure the count starts again.
Recovery serviceRecovery() { return Recovery{{5s, 10s, 30s}, std::chrono::seconds(86400)}; }

std::string commandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::string out;
  appendQuoted(out, executable);
  for (const auto& a : args) {
    out += ' ';
    appendQuoted(out, a);
  }
  return out;
}

SysStatus ensureService(ServiceContext& ctx, const std::string& executable, const std::vector<std::string>& args,
                        const ServiceDef& def) {
  const ServiceConfig config = configOf(def, executable, args);
  std::string verb;
  if (!ctx.manager.Open(def.name)) {
    if (auto r = ctx.manager.Create(config); !r) return r;
    SysStatus settings = ctx.manager.SetDescription(def.name, def.description);
    if (settings && def.delayed_start) {
      settings = ctx.manager.SetDelayedStart(def.name, true);
      // Wine's service manager has no delayed automatic start at all: it answers this one
      // setting with ERROR_INVALID_LEVEL on every handle and at every time. Windows has it
      // since Vista, so there any refusal still undoes the creation. Under wine the service
      // starts automatically, without the delay.
      if (!settings && settings.error().code == kErrorInvalidLevel) {
        ctx.console.notice("Hinweis: verzögerter Start nicht gesetzt: " + settings.error().message +
                           " — der Dienstmanager kennt ihn nicht, " + def.name + " startet automatisch ohne Verzögerung");
        settings = {};
      }
    }
    if (!settings) {
      (void)ctx.manager.Delete(def.name);  // no half-configured service stays behind
      return settings;
    }
    verb = "installiert";
  } else {
    if (auto r = updateService(ctx, config, def); !r) return r;
    verb = "aktualisiert";
  }
  if (def.recovery) {
    if (auto r = ctx.manager.SetRecovery(def.name, serviceRecovery()); !r)
      ctx.console.notice("Hinweis: Wiederherstellungsaktionen nicht gesetzt: " + r.error().message);
    (void)ctx.manager.SetFailureActionsOnNonCrash(def.name, true);
  }
  if (!def.sddl.empty()) {
    if (auto r = ctx.manager.SetAccessRules(def.name, def.sddl); !r) return wrap("Berechtigungen setzen", r.error());
  }
  ctx.console.print("Dienst " + def.name + " " + verb + ".\n");
  return {};
}

SysStatus installService(ServiceContext& ctx, const std::string& executable, const std::string& config_path) {
  std::vector<std::string> base = {"-service"};
  if (!config_path.empty()) {
    std::error_code ec;
    // Paths are UTF-8 text here; char8_t keeps Windows from reading them in its code page.
    const std::u8string u8(config_path.begin(), config_path.end());
    // Made absolute now, against the installer's current directory, because a service is started
    // with a different one and would resolve a relative path elsewhere.
    auto abs = std::filesystem::absolute(std::filesystem::path(u8), ec);
    if (ec) return SysFail(0, config_path + ": " + ec.message());
    const std::u8string abs_text = abs.lexically_normal().u8string();
    base.push_back("-config");
    base.emplace_back(abs_text.begin(), abs_text.end());
  }
  for (const auto& def : serviceDefs()) {
    std::vector<std::string> args = base;
    // Extra arguments go last, so the update service gets -service -config <path> update-apply,
    // and without a configuration path -service update-apply.
    args.insert(args.end(), def.extra_args.begin(), def.extra_args.end());
    if (auto r = ensureService(ctx, executable, args, def); !r) return wrap(def.name, r.error());
  }
  return {};
}

// An already stopped service succeeds without a stop request, which the control manager would
// refuse. Otherwise the state is checked every 300ms for up to 30s, or about 100 times.
SysStatus stopAndWait(ServiceContext& ctx, const std::string& name) {
  auto status = ctx.manager.Query(name);
  if (!status) return std::unexpected(status.error());
  if (status->state == ServiceState::Stopped) return {};
  if (auto r = ctx.manager.Stop(name); !r) return r;
  const auto deadline = ctx.clock.Now() + 30s;
  while (ctx.clock.Now() < deadline) {
    status = ctx.manager.Query(name);
    if (!status) return std::unexpected(status.error());
    if (status->state == ServiceState::Stopped) return {};
    ctx.clock.Sleep(300ms);
  }
  return SysFail(0, "Zeitüberschreitung beim Stoppen");
}

SysStatus removeService(ServiceContext& ctx, const std::string& name) {
  if (!ctx.manager.Open(name)) {
    ctx.console.print("Dienst " + name + " ist nicht installiert.\n");
    return {};
  }
  (void)stopAndWait(ctx, name);
  // Reached even if the service did not stop in time, as a running service can still be marked for
  // deletion. The loop then waits for the entry to vanish, which an open handle elsewhere can hold
  // up.
  if (auto r = ctx.manager.Delete(name); !r) return r;
  const auto deadline = ctx.clock.Now() + 30s;
  while (ctx.clock.Now() < deadline) {
    if (!ctx.manager.Open(name)) {
      ctx.console.print("Dienst " + name + " entfernt.\n");
      return {};
    }
    ctx.clock.Sleep(500ms);
  }
  return SysFail(kErrorServiceMarkedForDelete,
                 "Dienst " + name +
                     " ist zum Löschen markiert, aber noch vorhanden — bitte services.msc schließen und erneut versuchen");
}

SysStatus uninstallService(ServiceContext& ctx) {
  const auto& defs = serviceDefs();
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    // The first failure ends the removal and leaves the services earlier in the list installed.
    if (auto r = removeService(ctx, it->name); !r) return r;
  }
  return {};
}

SysStatus startService(ServiceContext& ctx) {
  if (auto r = ctx.manager.Open(kWebServiceName); !r) return r;
  // A start right after an installation or a stop can be refused for a moment; try again.
  constexpr int kAttempts = 6;
  for (int attempt = 1;; ++attempt) {
    auto r = ctx.manager.Start(kWebServiceName);
    // A service that is already running counts as started; the loop below still confirms its
    // state.
    if (r || r.error().code == kErrorServiceAlreadyRunning) break;
    // Six attempts with a second between them give at most five seconds of waiting, after which
    // the last error is returned.
    if (attempt == kAttempts) return r;
    ctx.clock.Sleep(1s);
  }
  const auto deadline = ctx.clock.Now() + 30s;
  while (ctx.clock.Now() < deadline) {
    auto status = ctx.manager.Query(kWebServiceName);
    if (!status) return std::unexpected(status.error());
    // After an accepted start, a stopped state means the process has already ended, so waiting out
    // the deadline would be pointless.
    if (status->state == ServiceState::Stopped) return SysFail(0, "Dienst wurde sofort wieder beendet — siehe orvex.log");
    if (status->state == ServiceState::Running) {
      ctx.console.print(std::string("Dienst ") + kWebServiceName + " gestartet.\n");
      return {};
    }
    ctx.clock.Sleep(300ms);
  }
  return SysFail(0, "Zeitüberschreitung beim Starten");
}

SysStatus stopService(ServiceContext& ctx) {
  if (auto r = ctx.manager.Open(kWebServiceName); !r) return r;
  if (auto r = stopAndWait(ctx, kWebServiceName); !r) return r;
  ctx.console.print(std::string("Dienst ") + kWebServiceName + " gestoppt.\n");
  return {};
}

namespace {

// Shared between the web server's Execute and the task that runs `run`: the task may outlive
// Execute when `run` overruns the stop bound.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // Execute has returned; the request queue may be gone
  std::optional<std::string> error;
  std::stop_source stop;
};

}  // namespace

// The calling thread does nothing but serve the queue; run has a detached thread of its own, so a
// server that hangs cannot keep the service from reporting its end. Running is reported as soon as
// that thread exists, without waiting for the server to be ready.
ExitCode executeWebServer(ControlQueue& requests, StatusSink& status, const RunFunction& run,
                          const std::function<void(const std::string&)>& log, std::chrono::milliseconds stop_wait) {
  status.Report(ServiceState::StartPending, false);
  auto state = std::make_shared<RunState>();
  // State is shared and run copied, so both survive an early return of this function. The queue is
  // held by reference, so it may be touched only while abandoned is false, checked under the
  // mutex.
  std::thread([state, run, &requests] {
    std::optional<std::string> result = run(state->stop.get_token());
    std::lock_guard lock(state->mu);
    state->done = true;
    state->error = std::move(result);
    state->cv.notify_all();
    if (!state->abandoned) requests.Push(Control::Other);  // wakes Execute
  }).detach();

  // On every way out the stop token fires and the task is let go.
  struct Leave {
    RunState& s;
    ~Leave() {
      // Requested before locking, because stop callbacks run inside this call. Setting abandoned
      // under the mutex then guarantees that the task either has finished its push or will not
      // make one.
      s.stop.request_stop();
      std::lock_guard lock(s.mu);
      s.abandoned = true;
    }
  } leave{*state};

  status.Report(ServiceState::Running, true);
  for (;;) {
    switch (requests.Pop()) {
      case Control::Interrogate:
        status.Report(ServiceState::Running, true);
        continue;
      case Control::Stop:
      case Control::Shutdown: {
        status.Report(ServiceState::StopPending, false);
        state->stop.request_stop();
        std::unique_lock lock(state->mu);
        // Returns as soon as run has finished, at the latest after stop_wait. Either way the exit
        // is a normal one, and an error from run during a requested stop is not logged. The lock
        // is released before leave's destructor takes the same mutex.
        state->cv.wait_for(lock, stop_wait, [&] { return state->done; });
        return {};
      }
      case Control::Other:
        break;
    }
    std::lock_guard lock(state->mu);
    // A wake-up without a finished task is ignored and the loop waits for the next request.
    if (!state->done) continue;
    if (state->error) {
      log("Server beendet mit Fehler: " + *state->error);
      // The service-specific code 1 marks the stop as a failure, so the recovery actions can
      // restart the server. A run that ends without an error falls through to the normal exit.
      return {true, 1};
    }
    return {};
  }
}

// Works synchronously and accepts no stop, so an update in progress is not interrupted by a
// service stop request. A returned text means failure and becomes service-specific code 1; the
// text itself is not passed on here.
ExitCode executeApply(StatusSink& status, const std::function<std::optional<std::string>()>& apply) {
  status.Report(ServiceState::Running, false);
  if (apply()) return {true, 1};
  return {};
}

}  // namespace orvex::platform
