// Files on POSIX systems: the system calls, errno in the generic category.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvex::files {
namespace {

// Reads errno, so it must run directly after the failed call, before another library call can
// overwrite the value.
std::unexpected<std::error_code> lastError() { return std::unexpected(std::error_code(errno, std::generic_category())); }

// Sockets, pipes and devices match no branch and keep Type::Other. Link can come out only for a
// stat buffer filled by lstat, because stat and fstat describe the target.
Info infoOf(const struct stat& st) {
  Info info;
  if (S_ISREG(st.st_mode)) info.type = Info::Type::Regular;
  else if (S_ISDIR(st.st_mode)) info.type = Info::Type::Folder;
  else if (S_ISLNK(st.st_mode)) info.type = Info::Type::Link;
  info.size = static_cast<std::int64_t>(st.st_size);
  // Drops the nanoseconds, so two changes within the same second look alike.
  info.modified = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  return info;
}

}  // namespace

std::filesystem::path PathOf(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string TextOf(const std::filesystem::path& path) { return path.string(); }

IoResult<int> Open(const std::string& path, Access access, unsigned mode) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case Access::Replace: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    // O_EXCL makes the existence check and the creation one step, so of two processes creating the
    // same name just one succeeds.
    case Access::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // The kernel looks at the mode only when O_CREAT creates the file; for Access::Read it has no
  // effect.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return lastError();
  return fd;
}

IoStatus Close(int fd) {
  if (::close(fd) != 0) return lastError();
  return {};
}

// May return fewer bytes than asked before the end of the file, so a caller that needs them all
// has to loop until 0. A signal that interrupts the call before any byte arrived leads to another
// try.
IoResult<std::size_t> Read(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastError();
  }
}

IoResult<std::size_t> ReadAt(int fd, char* buf, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastError();
  }
}

// write may take only part of the data, so the loop goes on with the remainder: of 10000 bytes
// with 4096 taken, the next call gets the last 5904. After an error, a first part may already be
// in the file.
IoStatus WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus Skip(int fd, std::int64_t bytes) {
  if (::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) return lastError();
  return {};
}

IoStatus Truncate(int fd, std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return lastError();
  return {};
}

IoStatus Sync(int fd) {
  if (::fsync(fd) != 0) return lastError();
  return {};
}

IoResult<int> Duplicate(int fd) {
  // Sets close-on-exec in the same step as the copy; with dup and a later fcntl, a child started
  // in between would inherit the descriptor. Both descriptors share one file position.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return lastError();
  return own;
}

IoStatus SetMode(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return lastError();
  return {};
}

IoResult<Info> InfoOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lastError();
  return infoOf(st);
}

IoResult<Info> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  return infoOf(st);
}

IoResult<Info> LinkStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lastError();
  return infoOf(st);
}

IoStatus Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

IoStatus Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

IoStatus MakeFolder(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError();
  return {};
}

// Tries mkdir on each prefix in turn instead of checking first, so a folder made meanwhile by
// another process does no harm. Folders created before a failure stay.
std::expected<void, FolderError> MakeFolders(const std::string& path, unsigned mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    auto made = MakeFolder(partial, mode);
    if (made) continue;
    const bool taken = made.error() == std::errc::file_exists;
    if (taken) {
      // Stat follows links, so a link to a folder counts as a folder here.
      if (auto info = Stat(partial); info && info->type == Info::Type::Folder) continue;
    }
    return std::unexpected(
        FolderError{partial, taken ? std::make_error_code(std::errc::not_a_directory) : made.error()});
  }
  return {};
}

IoStatus SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError();
  return {};
}

IoStatus SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  const int rc = ::fsync(fd);
  // Kept before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

// Works for folders too, since open with O_RDONLY accepts them and fsync then flushes their
// entries.
IoStatus SyncFolder(const std::string& path) { return SyncFile(path); }

std::FILE* OpenStream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

IoResult<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  std::string tmpl = (PathOf(dir) / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp overwrites the six X in the buffer with the chosen characters, so tmpl must be
  // writable and holds the real path afterwards.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return lastError();
  return TempFile{fd, tmpl};
}

}  // namespace orvex::files
