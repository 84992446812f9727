// The service manager on Windows: the service control manager's API, and the service
// dispatcher that runs a handler as a service.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <aclapi.h>

#include <cwctype>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/services.h"

namespace orvex::platform {

// Wraps the service control manager API behind ServiceManager and runs a handler as a Windows
// service. Each manager operation opens its own handles, makes its call and releases them, so
// nothing is kept open between calls; failures come back as a SysError carrying the system's text.
// In the other direction, RunDispatcher publishes one Dispatch through g_dispatch, the dispatcher
// enters serviceMain, and control codes travel from controlHandler through the request queue to
// the handler, which answers through ScmStatus. Strings are UTF-8 on the outside and UTF-16
// towards the API, with Widen and Narrow converting at the border.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Works in two passes: the first call measures, the second fills. The length is passed explicitly,
// so no terminator is counted in n; a single "ä" gives n = 2. Empty text returns early because the
// API rejects a length of zero.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(std::uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!text.empty() && std::iswspace(text.back())) text.pop_back();
  if (text.empty()) return "Fehler " + std::to_string(code);
  return Narrow(text);
}

namespace {

std::unexpected<SysError> fail(DWORD code) { return SysFail(code, SystemMessage(code)); }
std::unexpected<SysError> lastError() { return fail(GetLastError()); }

struct HandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

// An open service together with the manager connection it came from.
struct OpenService {
  // Members are destroyed in reverse order, so the service handle is closed before the manager
  // connection it was opened through.
  ScHandle manager;
  ScHandle service;
  SC_HANDLE get() const { return service.get(); }
};

SysResult<ScHandle> connect(DWORD access) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (!m) return lastError();
  return ScHandle(m);
}

// Opens with exactly the rights the caller names, so an operation fails here, before doing
// anything, when the account lacks them. The manager connection itself needs no more than
// SC_MANAGER_CONNECT.
SysResult<OpenService> openService(const std::string& name, DWORD access) {
  auto m = connect(SC_MANAGER_CONNECT);
  if (!m) return std::unexpected(m.error());
  SC_HANDLE s = OpenServiceW(m->get(), Widen(name).c_str(), access);
  if (!s) return lastError();
  return OpenService{std::move(*m), ScHandle(s)};
}

// The type behind info must match level, since the API reads the untyped pointer according to it.
// Whatever info points to has to stay alive until this returns, which the setters below ensure by
// keeping it in locals.
SysStatus changeConfig2(const std::string& name, DWORD access, DWORD level, void* info) {
  auto s = openService(name, access);
  if (!s) return std::unexpected(s.error());
  if (!ChangeServiceConfig2W(s->get(), level, info)) return lastError();
  return {};
}

// Reads a QueryServiceConfig2W record into a buffer of the size the call asks for.
SysResult<std::vector<unsigned char>> queryConfig2(const std::string& name, DWORD level) {
  auto s = openService(name, SERVICE_QUERY_CONFIG);
  if (!s) return std::unexpected(s.error());
  DWORD needed = 0;
  // This call is expected to fail: with no buffer it reports the required size in needed. Any
  // error other than ERROR_INSUFFICIENT_BUFFER is a real one, for example a missing service right.
  QueryServiceConfig2W(s->get(), level, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
  std::vector<unsigned char> buf(needed);
  if (!QueryServiceConfig2W(s->get(), level, buf.data(), needed, &needed)) return lastError();
  // Records can contain pointers into this very buffer. Returning moves the vector, which keeps
  // its heap block and so those pointers valid; a copy would leave them aimed at the old block.
  return buf;
}

// The command line split by the system's own parser.
std::vector<std::string> splitCommandLine(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  // The pointer array and the strings it refers to are one allocation, so a single LocalFree
  // releases both, after the strings have been copied out.
  LocalFree(argv);
  return out;
}

class WindowsServiceManager : public ServiceManager {
 public:
  // Serves as the existence test for the code that installs and removes services: the handle is
  // closed again at once and just the outcome counts.
  SysStatus Open(const std::string& name) override {
    auto s = openService(name, SERVICE_QUERY_STATUS);
    if (!s) return std::unexpected(s.error());
    return {};
  }

  SysStatus Create(const ServiceConfig& c) override {
    auto m = connect(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!m) return std::unexpected(m.error());
    // The start type is cast straight to the API's number, so the values of StartType have to
    // agree with the SERVICE_*_START constants. The null password suits accounts that have none,
    // such as LocalService and LocalSystem.
    SC_HANDLE s = CreateServiceW(m->get(), Widen(c.name).c_str(), Widen(c.display_name).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(c.start_type), SERVICE_ERROR_IGNORE,
                                 Widen(commandLine(c.executable, c.arguments)).c_str(), nullptr, nullptr, nullptr,
                                 Widen(c.account).c_str(), nullptr);
    if (!s) return lastError();
    CloseServiceHandle(s);
    return {};
  }

  SysStatus ChangeConfig(const ServiceConfig& c) override {
    auto s = openService(c.name, SERVICE_CHANGE_CONFIG);
    if (!s) return std::unexpected(s.error());
    // An empty group and an empty (double-null) dependency list clear both.
    static const wchar_t kNoDependencies[2] = {L'\0', L'\0'};
    // SERVICE_NO_CHANGE keeps the service type and error control as they are, while command line,
    // start type, account and display name are overwritten. For the remaining strings null would
    // mean "leave alone", so clearing needs an empty string instead.
    if (!ChangeServiceConfigW(s->get(), SERVICE_NO_CHANGE, static_cast<DWORD>(c.start_type), SERVICE_NO_CHANGE,
                              Widen(commandLine(c.executable, c.arguments)).c_str(), L"", nullptr, kNoDependencies,
                              Widen(c.account).c_str(), L"", Widen(c.display_name).c_str()))
      return lastError();
    return {};
  }

  SysResult<ServiceConfig> QueryConfig(const std::string& name) override {
    auto s = openService(name, SERVICE_QUERY_CONFIG);
    if (!s) return std::unexpected(s.error());
    DWORD needed = 0;
    QueryServiceConfigW(s->get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    std::vector<unsigned char> buf(needed);
    // The string pointers in this structure lead into buf, behind the fixed part. They are
    // converted to std::string below before buf is destroyed.
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(s->get(), q, needed, &needed)) return lastError();
    ServiceConfig c;
    c.name = name;
    c.display_name = q->lpDisplayName ? Narrow(q->lpDisplayName) : "";
    // Everything but automatic start is reported as on demand, including a disabled service.
    c.start_type = q->dwStartType == SERVICE_AUTO_START ? StartType::Automatic : StartType::OnDemand;
    c.account = q->lpServiceStartName ? Narrow(q->lpServiceStartName) : "";
    auto parts = splitCommandLine(q->lpBinaryPathName ? q->lpBinaryPathName : L"");
    // The first part is the program and the rest its arguments, the reverse of commandLine. An
    // unparsable line leaves both empty.
    if (!parts.empty()) {
      c.executable = parts.front();
      c.arguments.assign(parts.begin() + 1, parts.end());
    }
    return c;
  }

  SysStatus SetDescription(const std::string& name, const std::string& description) override {
    std::wstring text = Widen(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return changeConfig2(name, SERVICE_CHANGE_CONFIG, SERVICE_CONFIG_DESCRIPTION, &info);
  }

  SysStatus SetDelayedStart(const std::string& name, bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return changeConfig2(name, SERVICE_CHANGE_CONFIG, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }

  SysStatus SetRecovery(const std::string& name, const Recovery& recovery) override {
    // The API takes delays in milliseconds but the reset period in seconds: a delay of 5s is
    // stored as 5000, a period of one day as 86400. The vector must outlive the changeConfig2
    // call, because info just points at its elements.
    std::vector<SC_ACTION> actions;
    for (auto d : recovery.restart_delays)
      actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::milliseconds(d).count())});
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = static_cast<DWORD>(recovery.reset_period.count());
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    // Restart actions need the right to start the service as well.
    return changeConfig2(name, SERVICE_CHANGE_CONFIG | SERVICE_START, SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }

  SysStatus SetFailureActionsOnNonCrash(const std::string& name, bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG info{on ? TRUE : FALSE};
    return changeConfig2(name, SERVICE_CHANGE_CONFIG, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
  }

  // setServiceDACL: the descriptor parsed from SDDL, its DACL set on the service object;
  // owner, group and system list stay as they are.
  SysStatus SetAccessRules(const std::string& name, const std::string& sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
      return lastError();
    // dacl below points into this descriptor and is not a separate allocation, so the owner has to
    // live until SetSecurityInfo has returned.
    std::unique_ptr<void, decltype(&LocalFree)> sd_owner(sd, &LocalFree);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return lastError();
    // A missing or null DACL is refused because a null DACL would grant everyone full access to
    // the service.
    if (!present || !dacl) return fail(ERROR_NOT_FOUND);  // 4312
    auto s = openService(name, WRITE_DAC | READ_CONTROL);
    if (!s) return std::unexpected(s.error());
    const DWORD err = SetSecurityInfo(s->get(), SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) return fail(err);
    return {};
  }

  SysStatus Delete(const std::string& name) override {
    auto s = openService(name, DELETE);
    if (!s) return std::unexpected(s.error());
    // This marks the service for deletion. The entry disappears once the service has stopped and
    // the last open handle to it is closed, which is why removeService polls afterwards.
    if (!DeleteService(s->get())) return lastError();
    return {};
  }

  SysStatus Start(const std::string& name) override {
    auto s = openService(name, SERVICE_QUERY_STATUS | SERVICE_START);
    if (!s) return std::unexpected(s.error());
    // Success means the start was accepted, not that the service is running; startService watches
    // the state for that.
    if (!StartServiceW(s->get(), 0, nullptr)) return lastError();
    return {};
  }

  SysStatus Stop(const std::string& name) override {
    auto s = openService(name, SERVICE_STOP);
    if (!s) return std::unexpected(s.error());
    SERVICE_STATUS status{};
    // Returns when the service has taken the request, possibly long before it has stopped.
    // stopAndWait does the waiting.
    if (!ControlService(s->get(), SERVICE_CONTROL_STOP, &status)) return lastError();
    return {};
  }

  SysResult<ServiceStatus> Query(const std::string& name) override {
    auto s = openService(name, SERVICE_QUERY_STATUS);
    if (!s) return std::unexpected(s.error());
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(s->get(), &status)) return lastError();
    // The state is cast by number, here and in ScmStatus, so the values of ServiceState must equal
    // the SERVICE_* state constants.
    return ServiceStatus{static_cast<ServiceState>(status.dwCurrentState), status.dwWin32ExitCode,
                         status.dwServiceSpecificExitCode};
  }
};

// ---- The dispatcher ----

// The dispatcher calls the service's main function without a context argument, so the one
// service of this process is found here.
struct Dispatch {
  // Also lends its buffer to the service table, so it must not change while the dispatcher runs.
  std::wstring name;
  // Borrowed from the caller of RunDispatcher, who is blocked there for as long as it is used.
  const ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  ControlQueue requests;
  std::mutex mu;
  // Guarded by mu, and advanced for pending states alone.
  DWORD check_point = 0;
};
Dispatch* g_dispatch = nullptr;

class ScmStatus : public StatusSink {
 public:
  explicit ScmStatus(Dispatch& d) : d_(d) {}
  void Report(ServiceState state, bool accept_stop) override {
    std::lock_guard lock(d_.mu);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(state);
    s.dwControlsAccepted = accept_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
    // A pending state must show progress through a rising check point, while other states carry
    // zero. Start pending, running, stop pending thus reports 1, 0, 2: the counter is not reset in
    // between. The wait hint is in milliseconds, so 20 seconds.
    s.dwCheckPoint = pending ? ++d_.check_point : 0;
    s.dwWaitHint = pending ? 20000 : 0;
    SetServiceStatus(d_.status_handle, &s);
  }

 private:
  Dispatch& d_;
};

// Runs on the dispatcher's thread while the handler runs on the service's own. It just queues the
// request and returns, since the control manager expects a prompt answer; the state change is
// reported later by the handler.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP: d->requests.Push(Control::Stop); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: d->requests.Push(Control::Shutdown); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: d->requests.Push(Control::Interrogate); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  // Registration has to come before the handler runs, because ScmStatus reports through this
  // handle. Without it no status can be sent at all, so the function gives up.
  d.status_handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), controlHandler, &d);
  if (!d.status_handle) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  ScmStatus sink(d);
  const ExitCode code = (*d.handler)(args, d.requests, sink);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  // The service-specific field counts only when the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR. An
  // ExitCode of {true, 1} therefore becomes that constant plus 1, while {false, 5} becomes a plain
  // 5 plus 0.
  s.dwWin32ExitCode = code.service_specific ? ERROR_SERVICE_SPECIFIC_ERROR : code.code;
  s.dwServiceSpecificExitCode = code.service_specific ? code.code : 0;
  // The handler has returned, so nobody else reports. Once "stopped" is reported the
  // dispatcher returns and `d` goes away: nothing of it may be touched after this call.
  const SERVICE_STATUS_HANDLE handle = d.status_handle;
  SetServiceStatus(handle, &s);
}

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() { return std::make_unique<WindowsServiceManager>(); }
// The folders' rights on Windows are the setup's business; installing needs nothing more.
std::unique_ptr<ServiceManager> InstallingServiceManager(const std::string&) { return SystemServiceManager(); }

SysResult<int> RunDispatcher(const std::string& name, const ServiceHandler& handler) {
  Dispatch d;
  d.name = Widen(name);
  d.handler = &handler;
  // Must be set before the dispatcher starts, as serviceMain dereferences it without a check.
  g_dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, which is what allows Dispatch to live on this stack. In
  // a process the control manager did not start, it fails and the error is returned.
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  g_dispatch = nullptr;
  if (!ok) return lastError();
  return 0;
}

// A service process is started by services.exe: its parent's image name tells.
bool StartedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  // The whole list is kept because the parent may appear before this process in the snapshot, when
  // its id is not yet known. The search for it follows in a second pass.
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure size is filled in first.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    all.push_back(e);
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  CloseHandle(snap);
  for (const auto& p : all) {
    if (p.th32ProcessID != parent) continue;
    std::wstring exe = p.szExeFile;
    const auto slash = exe.find_last_of(L"\\/");
    if (slash != std::wstring::npos) exe = exe.substr(slash + 1);
    return _wcsicmp(exe.c_str(), L"services.exe") == 0;
  }
  return false;
}

SysResult<std::string> QueryAccessRules(const std::string& name) {
  auto s = openService(name, READ_CONTROL);
  if (!s) return std::unexpected(s.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The returned descriptor is a fresh allocation owned by this function. Asking for the DACL
  // alone makes the resulting text hold just the "D:" part, without owner or group.
  const DWORD err = GetSecurityInfo(s->get(), SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd);
  if (err != ERROR_SUCCESS) return fail(err);
  wchar_t* text = nullptr;
  const BOOL ok =
      ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(sd);
  if (!ok) return lastError();
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

SysResult<bool> QueryDelayedStart(const std::string& name) {
  auto buf = queryConfig2(name, SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
  if (!buf) return std::unexpected(buf.error());
  return reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf->data())->fDelayedAutostart != FALSE;
}

SysResult<Recovery> QueryRecovery(const std::string& name) {
  auto buf = queryConfig2(name, SERVICE_CONFIG_FAILURE_ACTIONS);
  if (!buf) return std::unexpected(buf.error());
  const auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf->data());
  Recovery r;
  r.reset_period = std::chrono::seconds(info->dwResetPeriod);
  // lpsaActions points into the buffer held by buf, so it is read while buf is alive. Delays come
  // back as whole seconds with the remainder cut off: 5000 gives 5s, 1500 gives 1s. The action
  // type is not examined.
  for (DWORD i = 0; i < info->cActions; ++i)
    r.restart_delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(info->lpsaActions[i].Delay)));
  return r;
}

SysResult<bool> QueryFailureActionsOnNonCrash(const std::string& name) {
  auto buf = queryConfig2(name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (!buf) return std::unexpected(buf.error());
  return reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf->data())->fFailureActionsOnNonCrashFailures != FALSE;
}

}  // namespace orvex::platform
