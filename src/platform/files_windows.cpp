// Files in folders that another account can write, on Windows: every name on the way is opened
// without following reparse points and held open without delete sharing (so it can be neither
// renamed nor replaced meanwhile); the end must be a plain file with one name. And the layout
// check: who may change the program's and the configuration's files and folders.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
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

namespace {

namespace fs = std::filesystem;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

bool sidIs(PSID sid, const char* text) {
  PSID known = nullptr;
  if (!ConvertStringSidToSidA(text, &known)) return false;
  const bool same = EqualSid(sid, known) != FALSE;
  LocalFree(known);
  return same;
}

std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out(text);
  LocalFree(text);
  return out;
}

// The account this process runs as: LocalSystem for the update service (under wine the one
// user every program runs as).
bool isSelf(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool same = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
                    EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  CloseHandle(token);
  return same;
}

// SYSTEM, the administrators and TrustedInstaller (the owner of Program Files), or this
// process's own account.
bool administers(PSID sid) {
  return sidIs(sid, "S-1-5-18") || sidIs(sid, "S-1-5-32-544") ||
         sidIs(sid, "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") || isSelf(sid);
}

// What lets an account change a file or folder itself: its data (for a folder: new names in
// it), attributes, deleting it or what it holds, its rules or its owner.
constexpr ACCESS_MASK kChangesIt = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                   FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                   GENERIC_ALL | MAXIMUM_ALLOWED;
// What in a folder above lets an account exchange what lies below it: removing or renaming a
// name in it, the folder itself, its rules or its owner. A new name in it (what every user
// may add to C:\ and ProgramData) changes nothing below.
constexpr ACCESS_MASK kChangesBelow = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL |
                                      MAXIMUM_ALLOWED;

std::string textOf(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

SysStatus checkRules(const fs::path& p, bool end) {
  const std::string text = textOf(p);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD err = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                          &dacl, nullptr, &raw);
  if (err != ERROR_SUCCESS) return SysFail(err, text + ": " + SystemMessage(err));
  const std::unique_ptr<void, LocalFreer> sd(raw);
  if (owner == nullptr || !administers(owner))
    return SysFail(0, text + " gehört " + (owner ? sidText(owner) : std::string("niemandem")) +
                          " statt den Administratoren — bitte \"icacls \"" + text +
                          "\" /setowner *S-1-5-32-544\" oder das ORVEX-Setup erneut ausführen");
  if (dacl == nullptr) return SysFail(0, text + " hat keine Zugriffsliste: jeder darf ihn ändern");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Denials only take away; inherit-only entries apply to what is created below, which is
    // checked where it is used.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
    const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER applies only to what is created; OWNER RIGHTS to the owner checked above.
    if (administers(sid) || sidIs(sid, "S-1-3-0") || sidIs(sid, "S-1-3-4")) continue;
    if (allowed->Mask & (end ? kChangesIt : kChangesBelow))
      return SysFail(0, text + ": " + sidText(sid) + " darf " + (end ? "ihn" : "darin") +
                            " ändern — nur SYSTEM und die Administratoren dürfen das; bitte das ORVEX-Setup erneut "
                            "ausführen");
  }
  return {};
}

}  // namespace

SysStatus CheckOnlyAdminWrites(const std::string& path, const std::string& top) {
  std::error_code ec;
  // Paths are UTF-8 text here.
  const fs::path abs = fs::absolute(fs::path(Widen(path)), ec).lexically_normal();
  if (ec) return SysFail(0, path + ": " + ec.message());
  // "/" (or nothing given): up to the drive's root.
  const fs::path top_abs =
      top.empty() || top == "/" ? abs.root_path() : fs::absolute(fs::path(Widen(top)), ec).lexically_normal();
  if (ec) return SysFail(0, top + ": " + ec.message());
  // A path not below `top` is checked up to the root.
  const auto rel = abs.lexically_relative(top_abs);
  const fs::path stop = !rel.empty() && *rel.begin() != ".." ? top_abs : abs.root_path();
  fs::path p = abs;
  for (bool end = true;; end = false) {
    if (auto r = checkRules(p, end); !r) return r;
    if (p == stop || !p.has_relative_path()) break;
    p = p.parent_path();
  }
  return {};
}

}  // namespace orvex::platform
