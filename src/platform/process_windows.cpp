// Processes on Windows: the program's own path, the detached start of the setup, and the
// service's log file as standard output and standard error.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/services.h"

namespace orvex::platform {
namespace {

std::unexpected<SysError> lastError(const std::string& what) {
  const DWORD code = GetLastError();
  return SysFail(code, what + ": " + SystemMessage(code));
}

// Detached from any console, in a process group of its own, and out of the service's job, so
// that ending the service does not end the setup.
constexpr DWORD kDetachedFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;  // 0x1000208
static_assert(kDetachedFlags == 0x1000208);

}  // namespace

SysResult<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("Programmpfad");
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

SysResult<std::uint32_t> StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& work_dir) {
  const std::wstring exe = Widen(program);
  const std::wstring dir = Widen(work_dir);
  auto attempt = [&](DWORD flags) -> SysResult<std::uint32_t> {
    std::wstring line = Widen(commandLine(program, arguments));  // CreateProcessW may write into it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
      return lastError(program);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);  // let go without waiting
    return static_cast<std::uint32_t>(pi.dwProcessId);
  };
  auto first = attempt(kDetachedFlags);
  if (first) return first;
  // A job that forbids breaking away refuses the first start; inside it the setup still runs.
  if (auto second = attempt(kDetachedFlags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB))) return second;
  return first;
}

SysStatus RedirectOutputTo(const std::string& path) {
  // Opened for appending only (FILE_APPEND_DATA without FILE_WRITE_DATA): the system puts every
  // write at the end. The runtime's own _O_APPEND, which seeks before each write, does not
  // survive _dup2 under wine, so a restarted service wrote over the lines of the one before.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return lastError("open " + path);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = _dup2(fd, 1) == 0 && _dup2(fd, 2) == 0;
  _close(fd);
  if (!ok) return lastError("dup2 " + path);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return {};
}

std::string_view MissingUpdateServiceReason() {
  return "Der Dienst ORVEXUpdate fehlt. Automatische Updates gibt es nur für Installationen mit dem "
         "ORVEX-Setup — bitte das aktuelle Setup einmal von Hand ausführen.";
}

}  // namespace orvex::platform
