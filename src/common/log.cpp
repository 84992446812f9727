#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/files.h"
#include "common/system.h"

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

constexpr int kStderr = 2;

}  // namespace

std::string LogPrefix() {
  const std::tm tm = LocalTime(std::time(nullptr));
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
  // A line is one write call unless the system splits it; a failed write has nowhere to go.
  (void)files::WriteAll(s.fd >= 0 ? s.fd : kStderr, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::fflush(nullptr);
  // _Exit, not exit: other threads may still run, and static destructors must not race them.
  std::_Exit(1);
}

Status SetLogFile(const std::string& path, unsigned mode) {
  auto fd = files::Open(path, files::Access::Append, mode);
  if (!fd) return Fail(fmt::format("open {}: {}", path, fd.error().message()));
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) (void)files::Close(s.fd);
  s.fd = *fd;
  s.writer = nullptr;
  return {};
}

void SetLogWriter(std::function<void(std::string_view)> writer) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (!writer && s.fd >= 0) {
    (void)files::Close(s.fd);
    s.fd = -1;
  }
  s.writer = std::move(writer);
}

}  // namespace orvex
