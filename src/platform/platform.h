#pragma once
// The platform layer: the operating system's service manager and the detached start of a
// program. Everything above it (the service host, the updater) is portable C++ written against
// these interfaces.
//
// Implementations of ServiceManager:
// - Windows: the service control manager (service_windows.cpp), built only on _WIN32;
// - Linux: systemd unit files and systemctl (service_systemd.cpp), with a command-runner seam;
// - FakeServiceManager (fake.h): in memory, with the service control manager's semantics.
//
// This layer depends on the C++ standard library and the Windows API only, so that it builds
// for Windows with mingw-w64 as well as for Linux.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::platform {

// Windows system error codes that callers test for. The other implementations answer with
// the same codes in the same situations.
inline constexpr std::uint32_t kErrorInvalidLevel = 124;  // a configuration the manager lacks
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;  // control not accepted now
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorNotFound = 4312;  // e.g. a descriptor without DACL

// An error of the operating system or of this layer: its text and, where one exists, the
// Windows system error code (0 when the failure has no such code).
struct SysError {
  std::uint32_t code = 0;
  std::string message;
};

template <typename T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

inline std::unexpected<SysError> SysFail(std::uint32_t code, std::string message) {
  return std::unexpected(SysError{code, std::move(message)});
}

// The service states of the service control manager, with its numeric values.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t win32_exit_code = 0;    // the system's exit code of the service
  std::uint32_t service_exit_code = 0;  // the service-specific exit code (see ExitCode)
};

enum class StartType : std::uint32_t { Automatic = 2, OnDemand = 3 };

// The general settings of one service (what creating it and changing its configuration set).
// The command line is kept as the program and its arguments; the Windows implementation
// quotes it with CommandLine.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  StartType start_type = StartType::OnDemand;
  std::string executable;
  std::vector<std::string> arguments;
  std::string account;  // "NT AUTHORITY\LocalService", "LocalSystem"
};

// Restart delays after the first, second and third failure, and the time without failure
// after which the count starts again.
struct Recovery {
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds reset_period{0};
};

// The operations of a service manager on services by name. Each call opens the service with
// the rights it needs and closes it again, so a caller never holds a handle (a held handle
// keeps a deleted service "marked for delete" on Windows). Errors carry the Windows code
// where the situation has one: kErrorServiceDoesNotExist for an unknown name,
// kErrorServiceAlreadyRunning for starting a running service, kErrorServiceMarkedForDelete
// for a service deleted but not yet gone. Not thread-safe; one manager per caller.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Succeeds when the service exists and can be opened (also while marked for delete).
  virtual SysStatus Open(const std::string& name) = 0;
  // Creates an own-process service with error control 0, no group, no dependencies and no
  // password.
  virtual SysStatus Create(const ServiceConfig& config) = 0;
  // Replaces the general settings (start type, command line, account, display name) of an
  // existing service; type and error control stay.
  virtual SysStatus ChangeConfig(const ServiceConfig& config) = 0;
  virtual SysResult<ServiceConfig> QueryConfig(const std::string& name) = 0;
  virtual SysStatus SetDescription(const std::string& name, const std::string& description) = 0;
  virtual SysStatus SetDelayedStart(const std::string& name, bool delayed) = 0;
  virtual SysStatus SetRecovery(const std::string& name, const Recovery& recovery) = 0;
  // Whether the recovery applies also when the service stops with a non-zero exit code.
  virtual SysStatus SetFailureActionsOnNonCrash(const std::string& name, bool on) = 0;
  // Replaces the service's access rules (its discretionary ACL) by those of the SDDL text.
  virtual SysStatus SetAccessRules(const std::string& name, const std::string& sddl) = 0;
  // Marks the service for deletion; it is gone once it is stopped and nobody holds it open.
  virtual SysStatus Delete(const std::string& name) = 0;
  // Starts the service without arguments.
  virtual SysStatus Start(const std::string& name) = 0;
  // Sends the stop control (returns without waiting for the stop).
  virtual SysStatus Stop(const std::string& name) = 0;
  virtual SysResult<ServiceStatus> Query(const std::string& name) = 0;
};

// The service manager of this machine: the service control manager on Windows, systemd on
// Linux.
std::unique_ptr<ServiceManager> SystemServiceManager();
// The same for "service install", told the data folder that the web server's account owns
// (database, backups, its log, the updates folder). On Linux the units let the web server
// write only there, and installing checks the layout and creates the folder for the account
// (NewSystemdServiceManager); on Windows the setup looks after the folders' rights.
std::unique_ptr<ServiceManager> InstallingServiceManager(const std::string& data_dir);

// Time as the service algorithms see it: their bounded polling (30 s for a start or stop,
// 500 ms between looks) goes through a clock, so tests against the fake run in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The real steady clock and thread sleep.
Clock& RealClock();

#if !defined(_WIN32)
// ---- systemd (Linux) ----

// The outcome of a finished command: its exit status and what it wrote (standard output and
// standard error together).
struct CommandResult {
  int exit_status = 0;
  std::string output;
};
// Runs a program (looked up on PATH) with its arguments and waits for it; an error only when
// it cannot be run at all.
using CommandRunner = std::function<SysResult<CommandResult>(const std::vector<std::string>& argv)>;
SysResult<CommandResult> RunCommand(const std::vector<std::string>& argv);

// Where the systemd implementation writes and how it runs systemctl and useradd.
struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string polkit_dir = "/etc/polkit-1/rules.d";
  // The dedicated unprivileged account of every service whose account is not "LocalSystem"
  // (which runs as root); created on first install.
  std::string user = "orvex";
  CommandRunner run = RunCommand;
  // The web server's data folder (database, backups, its log, the updates folder): the only
  // folder its unit may write; made for `user` with mode 0700 when missing.
  std::string data_dir;
  // The folder up to which the layout is checked ("/"; tests: their own folder).
  std::string layout_top = "/";
};

// Services as systemd units: "ORVEX" is orvex.service, "ORVEXUpdate" orvex-update.service. An
// automatic service is a long-running unit enabled for multi-user.target and restarted on
// failure; an on-demand one runs once (oneshot). Both are confined (read-only system, no home,
// own /tmp, no devices, a system-call filter); the web server's unit has no capabilities and
// may write only the data folder, the update service's only the program's and the service
// folder. Creating or changing a unit first checks the layout: the program, the configuration
// file and every folder above them must be root's and writable by nobody else
// (CheckOnlyAdminWrites), the data folder must lie apart from them under such folders; the
// error says what to change. The web server's account and its data folder are made then.
// The access rules of a service become a polkit rule that lets the dedicated account do
// exactly what the SDDL grants LocalService (for the update service: start it). Codes as on Windows: 1060 for a missing unit file, 1056
// for starting an active unit, 1062 for stopping an inactive one.
std::unique_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options);
// The unit name of a service ("ORVEXUpdate" → "orvex-update.service").
std::string UnitName(const std::string& service);
#endif

#if defined(_WIN32)
// ---- Windows: what the service control manager reports beyond the interface, for checks ----

// The service's discretionary access control list as SDDL text ("D:(A;;…)…").
SysResult<std::string> QueryAccessRules(const std::string& name);
SysResult<bool> QueryDelayedStart(const std::string& name);
SysResult<Recovery> QueryRecovery(const std::string& name);
SysResult<bool> QueryFailureActionsOnNonCrash(const std::string& name);

// UTF-8 and the system's UTF-16.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// The system's text for an error code, without its trailing line break ("Fehler N" when the
// system has none).
std::string SystemMessage(std::uint32_t code);
#endif

// ---- The update service, as the web server sees it (the updater's platform calls) ----

inline constexpr const char* kUpdateServiceName = "ORVEXUpdate";

// Why there is no update service, in the words of this system: how the services come to be
// (the setup on Windows, "service install" on Linux).
std::string_view MissingUpdateServiceReason();

// Whether the update service exists and can be queried; when not, the reason for the update
// page.
struct CanInstallAnswer {
  bool can_install = false;
  std::string reason;
};
CanInstallAnswer platformCanInstall(ServiceManager& manager);

// Starts the update service; "already running" counts as started.
SysStatus platformTriggerInstall(ServiceManager& manager);

// The end state of the update service's last run: stopped, and failed when it stopped with a
// non-zero exit code (system or service-specific). A service that still runs gives
// {false, false}.
struct ApplyResult {
  bool stopped = false;
  bool failed = false;
};
SysResult<ApplyResult> platformApplyResult(ServiceManager& manager);

// ---- Running as a service ----

// The change requests the service manager sends to a running service.
enum class Control { Stop, Shutdown, Interrogate, Other };

// The queue of change requests, filled by the dispatcher and read by the handler. Anyone may
// push Control::Other to wake a waiting handler.
class ControlQueue {
 public:
  void Push(Control control);
  // Blocks until a request arrives.
  Control Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Control> queue_;
};

// Where a handler reports its state; accept_stop says whether stop and shutdown are accepted.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(ServiceState state, bool accept_stop) = 0;
};

// What a handler returns: exit code 0, or a service-specific exit code.
struct ExitCode {
  bool service_specific = false;
  std::uint32_t code = 0;
};

// A service's Execute: start arguments, the request queue, the status sink.
using ServiceHandler =
    std::function<ExitCode(const std::vector<std::string>& args, ControlQueue& requests, StatusSink& status)>;

// Runs the service dispatcher for the one service `name` with `handler` until the service has
// stopped. The answer is the process exit status to end with: on Windows always 0 (the service
// manager holds the service's exit code), on Linux the handler's exit code, because systemd
// reads the process's status. Stop and shutdown arrive as Control::Stop on Linux from the
// terminate and interrupt signals.
SysResult<int> RunDispatcher(const std::string& name, const ServiceHandler& handler);

// True when the service manager started this process (on Linux never: the unit file passes
// -service). A failing query counts as false.
bool StartedByServiceManager();

// The path of the running executable.
SysResult<std::string> ExecutablePath();

// Opens `path` for appending (created with read and write for the owner only when missing)
// and makes standard output and standard error write to it, for the service's log file.
SysStatus RedirectOutputTo(const std::string& path);

// ---- The console ----

// While it lives, the console's stop requests call `on_stop`, on a thread of the system or of
// its own, never in signal context: on POSIX systems SIGINT (Ctrl+C) and SIGTERM; on Windows
// Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting down. For the last
// three Windows ends the process as soon as the request is answered, so the answer waits until
// the hook ends (the program has stopped), for at most the 5 s the system allows anyway. When
// it ends, the previous handling is back. One hook at a time.
class ConsoleStop {
 public:
  explicit ConsoleStop(std::function<void()> on_stop);
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Files in folders that another account can write ----
//
// The update service runs with system rights but reads what the web server's account left in
// its data folder. These calls never let that account redirect them: no symbolic link (on
// Windows: reparse point) is followed, only regular files are taken, and a file with a second
// name (a hard link to a file elsewhere) is refused.

// A file opened for reading; closed when destroyed.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes into `buffer`; 0 at the end of the file.
  virtual SysResult<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

// A file opened for writing; closed when destroyed (Close reports the close's error).
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual SysStatus Write(const char* data, std::size_t size) = 0;
  virtual SysStatus Close() = 0;
};

// Opens `relative` (names separated by "/") inside `folder` for reading, following no link in
// any of its names, and only when it is a regular file with one name. A FIFO or a device in
// its place is refused without blocking. `folder` itself is taken as it is: the caller trusts
// it (the data folder named by the configuration).
SysResult<std::unique_ptr<InputFile>> OpenUnfollowed(const std::string& folder, const std::string& relative);

// Creates `path`, which must not exist yet (a link in its place is not followed), with the
// POSIX permission bits `mode` (on Windows the folder's rights apply).
SysResult<std::unique_ptr<OutputFile>> CreateExclusive(const std::string& path, unsigned mode);

// Appends `data` to `path` in one write, creating it with `mode` when missing. A link or
// anything but a regular file in its place is refused.
SysStatus AppendUnfollowed(const std::string& path, std::string_view data, unsigned mode);

// Whether only the administrator can change `path`: it and every folder above it, up to and
// including `top` ("/" = all the way), belong to root (or to the account running this process)
// and neither their group nor others may write to them. A sticky folder such as /tmp does not
// count as safe: anyone can put new names into it. A path with a link is checked along the
// link and along its target. The error names the first path that fails and what to change.
// On Windows the owner must be SYSTEM, the administrators, TrustedInstaller or this process's
// account, and no other account may be allowed to write, delete or change the rules of `path`,
// nor delete, rename or change the rules of what is in a folder above it (adding new names there,
// as every user may in C:\ and ProgramData, is harmless).
SysStatus CheckOnlyAdminWrites(const std::string& path, const std::string& top = "/");

// ---- Detached start ----

// Starts `program` with `arguments` in the folder `work_dir`, detached from this process: no
// console, its own process group, hidden window, and on Windows broken away from the
// service's job so that it outlives the service (retried once without breakaway when the job
// forbids it; the error is then the first attempt's). Returns the new process's id; the
// process is let go without waiting for it.
SysResult<std::uint32_t> StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& work_dir);

}  // namespace orvex::platform
