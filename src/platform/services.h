#pragma once
// The program's two services over a ServiceManager: their definitions, "service install |
// uninstall | start | stop", and the two service handlers (web server and update service).
// Portable like the rest of the platform layer; the entry module supplies what the services
// run (`run`, the update's apply step) and where messages go.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvex::platform {

inline constexpr const char* kWebServiceName = "ORVEX";

// Access rules of the update service: the system and administrators as usual, interactive and
// service users may look, and the web server's account (LocalService) may query, start and
// interrogate it — which lets the web server start an update without holding system rights.
inline constexpr const char* kUpdateServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)(A;;LCRPLO;;;LS)";

struct ServiceDef {
  std::string name;
  std::string display_name;
  std::string description;
  std::string account;
  StartType start_type = StartType::OnDemand;
  bool delayed_start = false;
  std::vector<std::string> extra_args;
  std::string sddl;  // empty: the system's default rights
  bool recovery = false;
};

// "ORVEX" (web server), then "ORVEXUpdate" (update service).
const std::vector<ServiceDef>& serviceDefs();

// Restart after 5, 10 and 30 seconds; the count resets after a day without failure.
Recovery serviceRecovery();

// Joins the program and its arguments into one Windows command line: each part quoted by the
// rules of the system's command-line parser (blanks, tabs and quotes force quotes; backslashes
// are doubled only before a quote; an empty argument becomes ""), joined by single blanks.
std::string commandLine(const std::string& executable, const std::vector<std::string>& args);

// Where the commands write: `print` takes the lines for standard output ("Dienst ORVEX
// installiert.\n"), `notice` the log lines ("Hinweis: …").
struct Console {
  std::function<void(const std::string&)> print;
  std::function<void(const std::string&)> notice;
};

// What the service commands work with.
struct ServiceContext {
  ServiceManager& manager;
  Clock& clock;
  const Console& console;
};

// Creates what is missing and brings existing services up to the definitions; starts nothing.
// `executable` is the program the services run; a non-empty `config_path` goes into both
// command lines as "-config" and its absolute path.
SysStatus installService(ServiceContext& ctx, const std::string& executable, const std::string& config_path);
// Stops and removes the update service, then the web server.
SysStatus uninstallService(ServiceContext& ctx);
// Starts "ORVEX" and waits up to 30 s until it runs.
SysStatus startService(ServiceContext& ctx);
// Stops "ORVEX" and waits up to 30 s until it has stopped.
SysStatus stopService(ServiceContext& ctx);

// The operations of the commands above, for their tests.
SysStatus ensureService(ServiceContext& ctx, const std::string& executable, const std::vector<std::string>& args,
                        const ServiceDef& def);
SysStatus removeService(ServiceContext& ctx, const std::string& name);
SysStatus stopAndWait(ServiceContext& ctx, const std::string& name);

// The web server's work: given a stop token that fires on a stop request, serves until then;
// answers its error text, or nullopt after an orderly stop.
using RunFunction = std::function<std::optional<std::string>(std::stop_token)>;

// The web server's Execute: reports start pending, runs `run` in a task of its own, reports
// running (accepting stop and shutdown) and waits. A stop or shutdown reports stop pending,
// fires the stop token and waits for `run` up to `stop_wait` (15 s); exit code 0. A `run` that
// ends with an error is logged "Server beendet mit Fehler: %v" and gives the service-specific
// exit code 1, so the recovery actions restart the service.
ExitCode executeWebServer(ControlQueue& requests, StatusSink& status, const RunFunction& run,
                          const std::function<void(const std::string&)>& log,
                          std::chrono::milliseconds stop_wait = std::chrono::seconds(15));

// The update service's Execute: reports running without accepting any control, runs `apply`
// (its error text, or nullopt) and ends with the service-specific exit code 1 on failure.
// Change requests are never read: the update cannot be stopped halfway.
ExitCode executeApply(StatusSink& status, const std::function<std::optional<std::string>()>& apply);

}  // namespace orvex::platform
