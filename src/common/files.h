#pragma once
// Files and folders the same way on every system the program runs on: UTF-8 paths, file
// descriptors, exclusive and durable creation, atomic replacement, folders.
//
// Every path the program handles is UTF-8 text. On POSIX systems it goes to the system calls
// as it is (any bytes); on Windows it reaches the system through the wide-character API as
// UTF-16 — never through the ANSI code page, which is what a std::filesystem::path made from
// a narrow string or a narrow fopen would use there. So a std::filesystem::path is made with
// PathOf and read back with TextOf, and files are opened here or with OpenStream.
//
// Descriptors are POSIX file descriptors, on Windows C runtime descriptors over handles opened
// with every share mode (reading, writing and deleting), so that a file being sent can be
// renamed or removed as on POSIX. No descriptor is inherited by a child process.
//
// Errors are std::error_code: on POSIX errno in the generic category (its message is strerror's
// text), on Windows the system's error code in a category whose message is the system's own
// text and whose codes compare equal to the matching std::errc values (file_exists,
// no_such_file_or_directory, permission_denied, ...), so callers test for them portably.
//
// Permissions: `mode` is the POSIX permission of a created file or folder (the umask applies
// on creation; SetMode sets it exactly). Windows has no such bits: a new file or folder takes
// the access rules its folder passes on, which for the data folder (the service account's)
// is what owner-only means there; SetMode does nothing there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::files {

template <typename T>
using IoResult = std::expected<T, std::error_code>;
using IoStatus = std::expected<void, std::error_code>;

// ---- Paths ----

// The path of the UTF-8 text (on Windows converted to UTF-16; invalid bytes become U+FFFD).
std::filesystem::path PathOf(std::string_view utf8);
// The UTF-8 text of a path (on POSIX its bytes as they are).
std::string TextOf(const std::filesystem::path& path);
// The cause of a failed file operation in German by its condition (a full disk, no permission,
// …), the system's number for any other: the system's own text is English.
std::string ErrorText(std::error_code err);

// ---- Descriptors ----

enum class Access {
  Read,       // an existing file, for reading
  Append,     // for writing at the end; created when missing
  Replace,    // for writing from the start; created when missing, emptied when present
  CreateNew,  // a new file for writing; file_exists when the name is taken (also by a link,
              // which is never followed)
};

// Opens the file at `path`. A created file gets `mode` (see above).
IoResult<int> Open(const std::string& path, Access access, unsigned mode = 0600);
IoStatus Close(int fd);
// Reads up to `size` bytes at the current position; 0 at the end of the file.
IoResult<std::size_t> Read(int fd, char* buf, std::size_t size);
// Reads up to `size` bytes from `offset` (the current position is of no concern); 0 at the end.
IoResult<std::size_t> ReadAt(int fd, char* buf, std::size_t size, std::int64_t offset);
// Writes all of `data` at the current position (at the end for Access::Append).
IoStatus WriteAll(int fd, std::string_view data);
// Moves the position forward by `bytes` (past the end: the gap reads as zeros once written).
IoStatus Skip(int fd, std::int64_t bytes);
// Sets the file's length (longer: zeros at the end).
IoStatus Truncate(int fd, std::int64_t size);
// Flushes the file's data to the disk (fsync, FlushFileBuffers); needs a writing descriptor on
// Windows.
IoStatus Sync(int fd);
// A second descriptor of the same open file, closed separately.
IoResult<int> Duplicate(int fd);
IoStatus SetMode(int fd, unsigned mode);

struct Info {
  enum class Type { Regular, Folder, Link, Other };
  Type type = Type::Other;
  std::int64_t size = 0;
  std::chrono::sys_seconds modified{};  // last change of the contents
};

IoResult<Info> InfoOf(int fd);
// The entry at `path`, following links.
IoResult<Info> Stat(const std::string& path);
// The entry at `path` itself: a link is Type::Link.
IoResult<Info> LinkStat(const std::string& path);

// ---- Operations on paths ----

// Removes a file (not a folder).
IoStatus Remove(const std::string& path);
// Renames `from` to `to`, replacing a file of that name in one step; on Windows the call
// returns once the rename is on the disk (MOVEFILE_WRITE_THROUGH).
IoStatus Rename(const std::string& from, const std::string& to);
// Creates one folder; file_exists when the name is taken.
IoStatus MakeFolder(const std::string& path, unsigned mode = 0700);

// The folder that failed and why, for MakeFolders.
struct FolderError {
  std::string path;
  std::error_code code;
};
// Creates `path` with every missing parent, each new one with `mode`. An entry in the way that
// is no folder fails with not_a_directory.
std::expected<void, FolderError> MakeFolders(const std::string& path, unsigned mode = 0700);

IoStatus SetMode(const std::string& path, unsigned mode);
// Flushes the file at `path` to the disk.
IoStatus SyncFile(const std::string& path);
// Flushes a folder's entries (after a rename in it) to the disk. Windows has no such flush:
// there Rename itself writes through, and this succeeds without doing anything.
IoStatus SyncFolder(const std::string& path);

// std::fopen for a UTF-8 path; nullptr with errno set on failure.
std::FILE* OpenStream(const std::string& path, const char* mode);

// A new file "<prefix>XXXXXX" (six random letters and digits) in `dir`, created exclusively
// with permissions 0600 and open for writing.
struct TempFile {
  int fd = -1;
  std::string path;
};
IoResult<TempFile> CreateTemp(const std::string& dir, std::string_view prefix);

}  // namespace orvex::files
