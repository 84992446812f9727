// Files in folders that another account can write, on POSIX systems: every name is opened
// relative to the folder before it with O_NOFOLLOW, the end must be a regular file with one
// name, and the layout check walks the folders with lstat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::unexpected<SysError> errnoFail(const std::string& path, int err) {
  if (err == ELOOP) return SysFail(0, path + ": ist eine symbolische Verknüpfung — ihr wird nicht gefolgt");
  return SysFail(0, path + ": " + std::strerror(err));
}

// A file may be taken only when it is a regular file that has no other name.
SysStatus checkRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoFail(path, errno);
  if (!S_ISREG(st.st_mode)) return SysFail(0, path + ": keine reguläre Datei");
  if (st.st_nlink != 1) return SysFail(0, path + ": hat weitere Namen (harte Verknüpfung) — nicht verwendet");
  return {};
}

class PosixInput : public InputFile {
 public:
  explicit PosixInput(Fd fd) : fd_(std::move(fd)) {}
  SysResult<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return SysFail(0, std::strerror(errno));
    }
  }

 private:
  Fd fd_;
};

class PosixOutput : public OutputFile {
 public:
  PosixOutput(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  SysStatus Write(const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errnoFail(path_, n < 0 ? errno : EIO);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  SysStatus Close() override {
    if (fd_.get() < 0) return {};
    const int rc = ::close(fd_.release());
    if (rc != 0 && errno != EINTR) return errnoFail(path_, errno);
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

std::string octal(mode_t mode) {
  std::ostringstream out;
  out << '0' << std::oct << (mode & 07777);
  return out.str();
}

// One path of the layout: what is wrong with it for files that only the administrator may
// change, or nothing.
SysStatus checkOne(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errnoFail(p.string(), errno);
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self)
    return SysFail(0, p.string() + " gehört dem Benutzer mit der Nummer " + std::to_string(st.st_uid) +
                          " statt root — bitte \"chown root:root " + p.string() + "\"");
  if (S_ISLNK(st.st_mode)) return {};  // the link's own bits mean nothing; its target is checked too
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH))
    return SysFail(0, p.string() + " ist für alle beschreibbar (Rechte " + octal(st.st_mode) +
                          ", auch mit Sticky-Bit nicht sicher) — Programm und Konfiguration gehören in Ordner, "
                          "die nur root beschreiben kann, z. B. /opt/orvex und /etc/orvex");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return SysFail(0, p.string() + " ist für Gruppe oder andere beschreibbar (Rechte " + octal(st.st_mode) +
                          ") — bitte \"chmod go-w " + p.string() + "\"");
  return {};
}

// `path` and the folders above it up to `top` (or to "/" when `path` is not below `top`).
SysStatus checkChain(const fs::path& path, const fs::path& top) {
  const bool below_top = [&] {
    auto rel = path.lexically_relative(top);
    return !rel.empty() && *rel.begin() != "..";
  }();
  for (fs::path p = path;; p = p.parent_path()) {
    if (auto r = checkOne(p); !r) return r;
    if ((below_top && p == top) || p == p.root_path() || p.parent_path() == p) return {};
  }
}

}  // namespace

SysResult<std::unique_ptr<InputFile>> OpenUnfollowed(const std::string& folder, const std::string& relative) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errnoFail(folder, errno);
  std::vector<std::string> names;
  std::stringstream parts(relative);
  for (std::string name; std::getline(parts, name, '/');)
    if (!name.empty()) names.push_back(name);
  if (names.empty()) return SysFail(0, folder + ": kein Dateiname");
  fs::path shown = folder;
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown /= names[i];
    if (names[i] == "..") return SysFail(0, shown.string() + ": verlässt den Ordner");
    const bool last = i + 1 == names.size();
    // O_NONBLOCK: a FIFO put in the file's place must not hold the service up.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    Fd next(::openat(dir.get(), names[i].c_str(), flags));
    if (next.get() < 0) {
      const int err = errno;
      // A link to a folder on the way reports "not a folder" under O_DIRECTORY|O_NOFOLLOW.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return errnoFail(shown.string(), ELOOP);
      return errnoFail(shown.string(), err);
    }
    dir = std::move(next);
  }
  if (auto r = checkRegular(dir.get(), shown.string()); !r) return std::unexpected(r.error());
  // Reads block as usual from here on.
  const int fl = ::fcntl(dir.get(), F_GETFL);
  if (fl >= 0) ::fcntl(dir.get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::make_unique<PosixInput>(std::move(dir));
}

SysStatus AppendUnfollowed(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return errnoFail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoFail(path, errno);
  if (!S_ISREG(st.st_mode)) return SysFail(0, path + ": keine reguläre Datei");
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
  PosixOutput out(std::move(fd), path);
  if (auto r = out.Write(data.data(), data.size()); !r) return r;
  return out.Close();
}

SysStatus CheckOnlyAdminWrites(const std::string& path, const std::string& top) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec) return SysFail(0, path + ": " + ec.message());
  const fs::path top_abs = fs::absolute(top, ec).lexically_normal();
  if (ec) return SysFail(0, top + ": " + ec.message());
  if (auto r = checkChain(abs, top_abs); !r) return r;
  // Along a link's target as well: whoever may change the target changes the file.
  const fs::path real = fs::canonical(abs, ec);
  if (ec) return SysFail(0, path + ": " + ec.message());
  if (real != abs) return checkChain(real, top_abs);
  return {};
}

}  // namespace orvex::platform
