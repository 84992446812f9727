#pragma once
// The process-wide logger. Every message becomes one line "YYYY/MM/DD hh:mm:ss message\n"
// (local time) written with a single write call, so lines of concurrent threads never mix.
// It writes to standard error until SetLogFile or SetLogWriter redirects it. There are no
// levels; a fatal line ends the process with exit status 1.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace orvex {

// Writes `message` as one log line (the prefix and the line feed are added here; a trailing
// line feed of the message is dropped). Thread-safe.
void LogLine(std::string_view message);

// Writes one fatal log line, flushes standard output and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends the log to the file at `path`, opened for appending and created with `mode` when
// missing (0600 for the web server's log, 0644 for the update log). The previous file, if
// any, is closed. Failure leaves the current destination in place.
Status SetLogFile(const std::string& path, unsigned mode = 0644);

// Sends every finished line (prefix and line feed included) to `writer`; an empty function
// returns the log to standard error. Meant for tests and for the service host.
void SetLogWriter(std::function<void(std::string_view)> writer);

// The line prefix for the current local time, "YYYY/MM/DD hh:mm:ss " (blank included).
std::string LogPrefix();

}  // namespace orvex
