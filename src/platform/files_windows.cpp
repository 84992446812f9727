// Files in folders that another account can write, on Windows: every name on the way is opened
// without following reparse points and held open without delete sharing (so it can be neither
// renamed nor replaced meanwhile); the end must be a plain file with one name.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <sstream>
#include <string_view>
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

namespace {

// Rights on the checked file or folder itself that let an account change it, put names into
// it, or change who may: any of them in another account's hands makes the check fail.
constexpr ACCESS_MASK kChangesItself = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights on a folder above it that let an account rename or replace what lies in it. Adding
// new names does not (only deleting the old one would), and every Windows lets all users
// create folders in C:\ — a check that refused that would refuse every installation.
constexpr ACCESS_MASK kChangesBelow = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

// The account this process runs as: the update service's own (SYSTEM on Windows; under wine
// the one account every program of the prefix runs as).
const std::vector<BYTE>& ownSid() {
  static const std::vector<BYTE> sid = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      out.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

// SYSTEM, the administrators, the Windows installer's account and this process's own account.
bool trusted(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  const auto& self = ownSid();
  if (!self.empty() && EqualSid(sid, const_cast<BYTE*>(self.data()))) return true;
  LocalMemory text;
  if (!ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) return false;
  return std::wstring_view(static_cast<const wchar_t*>(text.p)) ==
         L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// An account's name for a message ("VORDEFINIERT\Benutzer"), its SID text without one.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return domain_size ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  LocalMemory text;
  if (ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) return Narrow(static_cast<wchar_t*>(text.p));
  return "?";
}

// The owner and the access rules of `path`: an untrusted owner (who may always change the
// rules), no rules at all (everyone may do anything) or an allowing rule with one of `rights`
// for an untrusted account fails. Denying rules are not counted on; rules that only pass on to
// what is created inside do not concern `path` itself.
SysStatus checkRules(const std::filesystem::path& path, ACCESS_MASK rights) {
  const std::string shown = Narrow(path.wstring());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory sd;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                         &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
  if (rc != ERROR_SUCCESS) return SysFail(rc, shown + ": Zugriffsrechte nicht lesbar: " + SystemMessage(rc));
  if (owner && !trusted(owner))
    return SysFail(0, shown + ": gehört " + accountName(owner) + " — Besitzer muss SYSTEM oder die Gruppe Administratoren sein");
  if (!dacl) return SysFail(0, shown + ": hat keine Zugriffsregeln, jeder darf es ändern");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if ((ace->Mask & rights) && !trusted(sid))
      return SysFail(0, shown + ": " + accountName(sid) +
                            " darf es ändern — Schreibrechte nur für SYSTEM und Administratoren vergeben");
  }
  return {};
}

}  // namespace

SysStatus CheckOnlyAdminWrites(const std::string& path, const std::string& top) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(Widen(path), ec).lexically_normal();
  if (ec) return SysFail(0, path + ": " + ec.message());
  std::filesystem::path stop;
  if (!top.empty() && top != "/") {
    stop = std::filesystem::absolute(Widen(top), ec).lexically_normal();
    if (ec) return SysFail(0, top + ": " + ec.message());
  }
  if (auto r = checkRules(abs, kChangesItself); !r) return r;
  for (std::filesystem::path p = abs; p != stop && p.has_relative_path();) {
    p = p.parent_path();
    if (auto r = checkRules(p, kChangesBelow); !r) return r;
  }
  return {};
}

}  // namespace orvex::platform
