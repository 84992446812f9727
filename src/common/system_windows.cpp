// The process's arguments, environment and local time on Windows, through the wide-character
// API: the process environment block itself (what child processes inherit), not the C
// runtime's narrow copy.
#include "common/win32.h"

#include <shellapi.h>

#include "common/system.h"

namespace orvex {

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring key = win::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

std::error_code SetEnvUnlessSet(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  if (GetEnv(name)) return {};
  if (!SetEnvironmentVariableW(win::Widen(name).c_str(), win::Widen(value).c_str())) return win::LastError();
  return {};
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void UseUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace orvex
