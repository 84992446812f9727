// The process's arguments, environment and local time on POSIX systems.
#include "common/system.h"

#include <cerrno>
#include <cstdlib>

namespace orvex {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With argc 0 there is no program name to skip; both ends are then argv and the list is empty
  // instead of a reversed range.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::error_code SetEnvUnlessSet(const std::string& name, const std::string& value) {
  // The final 0 keeps an existing value, even an empty one, and setenv still reports success.
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void UseUtf8Console() {}

}  // namespace orvex
