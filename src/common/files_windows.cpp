// Files on Windows: the wide-character API over UTF-8 paths, C runtime descriptors over
// handles opened with every share mode, system error codes in a category of their own.
#include "common/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <random>

#include "common/files.h"

namespace orvex {
namespace win {
namespace {

// Gives Windows error codes their texts and maps them to portable conditions, so that callers can
// compare them with std::errc values as they do with errno.
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, which LocalFree must release. IGNORE_INSERTS leaves
    // placeholders such as %1 as they stand, because there are no arguments to fill them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    // System messages end in a period and a line break; both go, so the text fits inside a longer
    // message.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
      text.pop_back();
    return text.empty() ? "Fehler " + std::to_string(code) : Narrow(text);
  }

  // Consulted when an error_code is compared with a std::errc value. Several codes may share a
  // condition: ERROR_SHARING_VIOLATION and ERROR_ACCESS_DENIED both compare equal to
  // permission_denied.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_ENVVAR_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_WRITE_PROTECT:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_INVALID_HANDLE:
        return std::errc::bad_file_descriptor;
      case ERROR_NOT_SAME_DEVICE:
        return std::errc::cross_device_link;
      case ERROR_TOO_MANY_OPEN_FILES:
        return std::errc::too_many_files_open;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      default:
        // An unlisted code becomes a condition of this category, so it equals no std::errc value.
        return std::error_condition(code, *this);
    }
  }
};

}  // namespace

// Converts in two calls: the first measures, the second fills. The length is passed explicitly, so
// n counts no terminator; "ä" has two bytes and gives n = 1. Empty text returns early because the
// API rejects a length of 0.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same two calls. The last two arguments have to be null for
// CP_UTF8, or the call fails.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::error_code ErrorOf(DWORD code) {
  // Error categories are compared by address, so all codes must refer to this single instance; a
  // second one would make equal codes differ.
  static const WindowsCategory category;
  return std::error_code(static_cast<int>(code), category);
}

// Must follow the failed call directly, as later system calls may replace the thread's last error.
std::error_code LastError() { return ErrorOf(GetLastError()); }

}  // namespace win

namespace files {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<std::error_code> lastError() { return std::unexpected(win::LastError()); }

// The descriptor keeps ownership of the handle, so callers must not close it.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A C runtime descriptor that owns `h`; the handle is closed when that fails.
IoResult<int> descriptorOf(HANDLE h, int flags) {
  // On success the descriptor owns the handle and _close closes both. On failure the handle still
  // belongs to this function, which has to close it to avoid a leak.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  return fd;
}

std::chrono::sys_seconds timeOf(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::int64_t kEpochDiff = 11644473600;  // seconds from 1601 to 1970
  // Whole seconds, the fraction dropped: 116444736000000000 ticks are 11644473600 seconds and give
  // 0, the start of 1970. The cast to a signed type comes before the subtraction, so earlier dates
  // turn negative instead of wrapping.
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(ticks / 10000000) - kEpochDiff));
}

Info infoOf(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
  Info info;
  // Tested first because a link to a folder carries the directory attribute as well and would
  // otherwise be reported as a folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) info.type = Info::Type::Link;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.type = Info::Type::Folder;
  else if (attributes & FILE_ATTRIBUTE_DEVICE) info.type = Info::Type::Other;
  else info.type = Info::Type::Regular;
  // Joins the two halves: high 1 and low 5 give 4294967301. Widening before the shift keeps the
  // high bits.
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low);
  info.modified = timeOf(written);
  return info;
}

IoResult<Info> infoOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return lastError();
  // An open handle is the link's target already.
  return infoOf(fi.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), fi.nFileSizeHigh,
                fi.nFileSizeLow, fi.ftLastWriteTime);
}

bool isFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::filesystem::path PathOf(std::string_view utf8) { return std::filesystem::path(win::Widen(utf8)); }

std::string TextOf(const std::filesystem::path& path) { return win::Narrow(path.native()); }

// Turns the access into rights and a disposition for CreateFileW, then wraps the handle in a
// descriptor. The defaults are writing and an existing file; each case replaces what differs.
IoResult<int> Open(const std::string& path, Access access, unsigned) {
  const std::wstring wide = win::Widen(path);
  DWORD rights = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  int flags = 0;
  switch (access) {
    case Access::Read:
      rights = GENERIC_READ;
      flags = _O_RDONLY;
      break;
    case Access::Append:
      // Append-only rights: every write lands at the end, also beside other writers.
      rights = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      flags = _O_APPEND;
      break;
    case Access::Replace: disposition = CREATE_ALWAYS; break;
    case Access::CreateNew:
      // A link (reparse point) in the name's place takes the name; it is never followed.
      disposition = CREATE_NEW;
      attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  // Null security attributes make the handle non-inheritable, which keeps it out of child
  // processes.
  HANDLE h = CreateFileW(wide.c_str(), rights, kShareAll, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved before isFolder, whose own system call may overwrite it.
    const DWORD err = GetLastError();
    // A folder cannot be opened as a file; say so as POSIX would for writing.
    if (err == ERROR_ACCESS_DENIED && isFolder(wide)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(win::ErrorOf(err));
  }
  return descriptorOf(h, flags);
}

IoStatus Close(int fd) {
  // Also closes the underlying handle. The C runtime reports failure in errno, hence the generic
  // category here instead of the Windows one.
  if (_close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

IoResult<std::size_t> Read(int fd, char* buf, std::size_t size) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap of 1 GiB a request for 4 GiB would be cut to 0
  // and look like the end of the file; a shorter read is within the contract.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handleOf(fd), buf, want, &got, nullptr)) {
    // A pipe whose writer has closed it reports an error instead of zero bytes; it counts as the
    // end of the data.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return lastError();
  }
  return static_cast<std::size_t>(got);
}

// Passes the offset through OVERLAPPED, split into halves: 4294967301 becomes OffsetHigh 1 and
// Offset 5. On a synchronous handle like those from Open, the read also moves the current
// position, unlike pread.
IoResult<std::size_t> ReadAt(int fd, char* buf, std::size_t size, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handleOf(fd), buf, want, &got, &at)) {
    // With an explicit offset, reading at or past the end fails with this code instead of
    // succeeding with zero bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return lastError();
  }
  return static_cast<std::size_t>(got);
}

IoStatus WriteAll(int fd, std::string_view data) {
  const HANDLE h = handleOf(fd);
  while (!data.empty()) {
    DWORD done = 0;
    // Larger data goes out in pieces: 3 GiB take at least three writes. If a later piece fails,
    // the earlier ones stay written.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), want, &done, nullptr)) return lastError();
    data.remove_prefix(done);
  }
  return {};
}

IoStatus Skip(int fd, std::int64_t bytes) {
  LARGE_INTEGER by{};
  by.QuadPart = bytes;
  if (!SetFilePointerEx(handleOf(fd), by, nullptr, FILE_CURRENT)) return lastError();
  return {};
}

IoStatus Truncate(int fd, std::int64_t size) {
  // Sets the length by handle without touching the current position, whereas SetEndOfFile would
  // cut at that position.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)) return lastError();
  return {};
}

IoStatus Sync(int fd) {
  if (!FlushFileBuffers(handleOf(fd))) return lastError();
  return {};
}

IoResult<int> Duplicate(int fd) {
  HANDLE own = nullptr;
  const HANDLE self = GetCurrentProcess();
  // FALSE keeps the copy from being inherited, and the copy has the same rights as the original.
  // Both handles share one file position.
  if (!DuplicateHandle(self, handleOf(fd), self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) return lastError();
  // The read-only flag concerns the C runtime alone. WriteAll goes to the handle directly, so the
  // copied rights decide whether writing works.
  return descriptorOf(own, _O_RDONLY);
}

IoStatus SetMode(int, unsigned) { return {}; }

IoResult<Info> InfoOf(int fd) { return infoOfHandle(handleOf(fd)); }

IoResult<Info> Stat(const std::string& path) {
  // Backup semantics open folders too; reading the attributes needs no further right.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link leads to its target, and one whose
  // target is missing fails here.
  if (h == INVALID_HANDLE_VALUE) return lastError();
  // Fetched before CloseHandle, so a failure inside still reads its own error code.
  auto info = infoOfHandle(h);
  CloseHandle(h);
  return info;
}

// Asks by name without following a link, so the reparse attribute survives and infoOf reports
// Type::Link.
IoResult<Info> LinkStat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::Widen(path).c_str(), GetFileExInfoStandard, &data)) return lastError();
  return infoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

IoStatus Remove(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) return lastError();
  return {};
}

IoStatus Rename(const std::string& from, const std::string& to) {
  // Copying is not allowed in the flags, so a move of a file to another volume fails, with an
  // error that compares equal to cross_device_link.
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError();
  return {};
}

IoStatus MakeFolder(const std::string& path, unsigned) {
  if (!CreateDirectoryW(win::Widen(path).c_str(), nullptr)) return lastError();
  return {};
}

std::expected<void, FolderError> MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  // Each prefix up to a separator after the root ("C:\", "\\server\"), which is never
  // created; a folder that exists (a network share among them) is passed.
  const std::size_t root = TextOf(PathOf(path).root_path()).size();
  // Starts on the last character of the root so that the search begins right behind it. For
  // "C:\data\x" the root has 3 characters and pos is 2; the prefixes are "C:\data" and the whole
  // path.
  std::size_t pos = root > 0 ? root - 1 : 0;
  while (pos != std::string::npos) {
    pos = path.find_first_of("/\\", pos + 1);
    const std::string partial = path.substr(0, pos);
    // Reached when the path is the root itself, which leaves nothing to create.
    if (partial.size() <= root) continue;
    auto made = MakeFolder(partial, mode);
    if (made) continue;
    // Asked after any failure, not just file_exists, because Windows may answer with another
    // error, such as denied access, for a folder that is already there.
    if (auto info = Stat(partial); info && info->type == Info::Type::Folder) continue;
    const bool taken = made.error() == std::errc::file_exists;
    return std::unexpected(
        FolderError{partial, taken ? std::make_error_code(std::errc::not_a_directory) : made.error()});
  }
  return {};
}

IoStatus SetMode(const std::string&, unsigned) { return {}; }

IoStatus SyncFile(const std::string& path) {
  // FlushFileBuffers demands a handle with write access, so a file that cannot be opened for
  // writing fails here.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  const bool ok = FlushFileBuffers(h);
  // Read before CloseHandle, which may change it.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(win::ErrorOf(err));
  return {};
}

IoStatus SyncFolder(const std::string&) { return {}; }

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return _wfopen(win::Widen(path).c_str(), win::Widen(mode).c_str());
}

IoResult<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // sizeof counts the terminating zero: 63 bytes hold 62 characters, so the highest index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::error_code last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const std::string path = TextOf(PathOf(dir) / PathOf(name));
    // CreateNew checks and creates in one step, so a name taken by another process in the meantime
    // is noticed and never overwritten.
    auto fd = Open(path, Access::CreateNew, 0600);
    if (fd) return TempFile{*fd, path};
    last = fd.error();
    // Only a taken name is worth another draw; an error such as a missing folder would come back
    // on each try. After 100 taken names the last error is returned.
    if (last != std::errc::file_exists) break;
  }
  return std::unexpected(last);
}

}  // namespace files
}  // namespace orvex
