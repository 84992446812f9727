#pragma once
// Points in time and their texts. Stored times are UTC texts "YYYY-MM-DD hh:mm:ss"; pages
// show and read times in Europe/Berlin, whose rules the program carries itself (the TZif
// data of the build machine's zone database, embedded at build time), so the host's zone
// database does not matter. If the embedded rules cannot be read, UTC is used silently.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvex {

using Time = std::chrono::sys_seconds;

// The current time, truncated to whole seconds.
Time Now();

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string FormatUTC(Time t);
// Reads "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mm:ssZ" or "YYYY-MM-DDThh:mm:ss", all as UTC.
Result<Time> ParseUTC(std::string_view text);
// Reads an RFC 3339 date-time ("2026-12-14T09:05:00Z", "2026-12-14T10:05:00+01:00", with an
// optional fraction of a second, which is dropped).
Result<Time> ParseRFC3339(std::string_view text);

// A wall-clock time in the Berlin zone with the zone's abbreviation ("CET", "CEST"; "UTC"
// under the fallback).
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string abbrev;
};

CivilTime ToBerlin(Time t);
// The instant of a Berlin wall-clock time. A time that falls into the spring gap is taken
// one hour later (02:30 -> 03:30 CEST); a time of the repeated autumn hour is taken as its
// second, standard-time occurrence. Fails only on an invalid calendar date or clock time.
Result<Time> FromBerlin(int year, int month, int day, int hour, int minute, int second);

// "DD.MM.YYYY hh:mm ZZZ" in Berlin, e.g. "14.12.2026 09:05 CET".
std::string berlinFmt(Time t);
// The value form of a date-and-time input field in Berlin, "YYYY-MM-DDThh:mm".
std::string BerlinInputValue(Time t);
// Reads exactly "YYYY-MM-DDThh:mm" (16 characters) as Berlin wall-clock time.
Result<Time> ParseBerlinInput(std::string_view text);

// True when the embedded zone rules were loaded (false means the UTC fallback is active).
bool BerlinZoneLoaded();

}  // namespace orvex
