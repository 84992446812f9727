#pragma once
// Durations as texts: "1h30m", "90m", "1.5s", "-2h45m", "300ms", "0".
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvex {

// Reads a sequence of decimal numbers, each with an optional fraction and a unit ("ns",
// "us", "µs", "ms", "s", "m", "h"), optionally preceded by "+" or "-"; the lone "0" is
// accepted too. Fails on an empty text, a missing or unknown unit, or overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes hours, minutes and seconds with unit letters: 24 hours "24h0m0s", 90 minutes
// "1h30m0s", 90 seconds "1m30s", 1.5 seconds "1.5s". Below one second the smaller units are
// used ("1.5ms", "2µs", "100ns"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvex
