#pragma once
// What the program takes from its process, the same way on every system: its arguments and
// environment as UTF-8, the local time, the console's character set. On Windows the narrow
// argv and getenv use the ANSI code page, so these go through the wide-character API there.
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvex {

// The program's arguments after the program name, as UTF-8 (on Windows read from the wide
// command line; argc and argv are then only used for their count).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The value of the environment variable `name`; nullopt when it is not set (an empty value is
// set).
std::optional<std::string> GetEnv(const std::string& name);
// Sets the environment variable `name` unless it is set already (also when set to "").
// Child processes inherit it.
std::error_code SetEnvUnlessSet(const std::string& name, const std::string& value);

// The calendar time of `t` in the machine's local time zone.
std::tm LocalTime(std::time_t t);

// Makes a console window show the program's UTF-8 output (German messages) as such; nothing
// on POSIX systems, whose terminals take the bytes as they are.
void UseUtf8Console();

}  // namespace orvex
