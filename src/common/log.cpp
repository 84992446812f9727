#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace orvex {
namespace {

struct LogState {
  std::mutex mu;
  int fd = -1;  // the log file, -1 for standard error
  std::function<void(std::string_view)> writer;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

// Writes all of `data` to `fd`; a line is one write call unless the kernel splits it.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = LogPrefix();
  line.append(message);
  line.push_back('\n');
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.writer) {
    s.writer(line);
    return;
  }
  writeAll(s.fd >= 0 ? s.fd : STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::fflush(nullptr);
  // _Exit, not exit: other threads may still run, and static destructors must not race them.
  std::_Exit(1);
}

Status SetLogFile(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.writer = nullptr;
  return {};
}

void SetLogWriter(std::function<void(std::string_view)> writer) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (!writer && s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  s.writer = std::move(writer);
}

}  // namespace orvex
