// Files in folders that another account can write, on Windows: every name on the way is opened
// without following reparse points and held open without delete sharing (so it can be neither
// renamed nor replaced meanwhile); the end must be a plain file with one name.
#include <windows.h>

#include <sstream>
#include <vector>

#include "platform/platform.h"

namespace orvex::platform {
namespace {

std::unexpected<SysError> fileError(const std::string& what) {
  const DWORD code = GetLastError();
  return SysFail(code, what + ": " + SystemMessage(code));
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// A reparse point (link, junction) is never gone through; a plain file must have one name.
SysStatus checkOpened(HANDLE h, const std::string& path, bool want_folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fileError(path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return SysFail(0, path + ": ist eine Verknüpfung — ihr wird nicht gefolgt");
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder != want_folder) return SysFail(0, path + (want_folder ? ": kein Ordner" : ": keine reguläre Datei"));
  if (!want_folder && info.nNumberOfLinks != 1)
    return SysFail(0, path + ": hat weitere Namen (harte Verknüpfung) — nicht verwendet");
  return {};
}

class WindowsInput : public InputFile {
 public:
  WindowsInput(Handle file, std::vector<Handle> folders) : file_(std::move(file)), folders_(std::move(folders)) {}
  SysResult<std::size_t> Read(char* buffer, std::size_t size) override {
    DWORD got = 0;
    const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!ReadFile(file_.h, buffer, want, &got, nullptr)) return fileError("lesen");
    return static_cast<std::size_t>(got);
  }

 private:
  Handle file_;
  std::vector<Handle> folders_;  // held so that nobody renames a folder on the way
};

class WindowsOutput : public OutputFile {
 public:
  WindowsOutput(Handle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  SysStatus Write(const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD done = 0;
      const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
      if (!WriteFile(file_.h, data, want, &done, nullptr) || done == 0) return fileError(path_);
      data += done;
      size -= done;
    }
    return {};
  }
  SysStatus Close() override {
    if (!file_.ok()) return {};
    const BOOL ok = CloseHandle(file_.h);
    file_.h = INVALID_HANDLE_VALUE;
    if (!ok) return fileError(path_);
    return {};
  }

 private:
  Handle file_;
  std::string path_;
};

}  // namespace

SysResult<std::unique_ptr<InputFile>> OpenUnfollowed(const std::string& folder, const std::string& relative) {
  std::vector<std::string> names;
  std::stringstream parts(relative);
  for (std::string name; std::getline(parts, name, '/');)
    if (!name.empty()) names.push_back(name);
  if (names.empty()) return SysFail(0, folder + ": kein Dateiname");
  std::vector<Handle> held;
  std::string path = folder;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == ".." || names[i].find('\\') != std::string::npos)
      return SysFail(0, path + "\\" + names[i] + ": verlässt den Ordner");
    path += "\\" + names[i];
    const bool last = i + 1 == names.size();
    Handle h(CreateFileW(Widen(path).c_str(), last ? GENERIC_READ : FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | (last ? 0 : FILE_SHARE_WRITE), nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | (last ? 0 : FILE_FLAG_BACKUP_SEMANTICS), nullptr));
    if (!h.ok()) return fileError(path);
    if (auto r = checkOpened(h.h, path, !last); !r) return std::unexpected(r.error());
    if (last) return std::make_unique<WindowsInput>(std::move(h), std::move(held));
    held.push_back(std::move(h));
  }
  return SysFail(0, path + ": kein Dateiname");
}

SysResult<std::unique_ptr<OutputFile>> CreateExclusive(const std::string& path, unsigned) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return fileError(path);
  return std::make_unique<WindowsOutput>(std::move(h), path);
}

SysStatus AppendUnfollowed(const std::string& path, std::string_view data, unsigned) {
  Handle h(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return fileError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return fileError(path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return SysFail(0, path + ": keine reguläre Datei");
  WindowsOutput out(std::move(h), path);
  if (auto r = out.Write(data.data(), data.size()); !r) return r;
  return out.Close();
}

SysStatus CheckOnlyAdminWrites(const std::string&, const std::string&) { return {}; }

}  // namespace orvex::platform
