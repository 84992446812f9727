/*
 * Covers the conversions between instants and their text forms: plain UTC, RFC 3339, and Berlin
 * wall-clock time for display and input. Expected instants are mostly written as UTC text and pass
 * through ParseUTC and FormatUTC, so a fault in those two shows up in the later tests as well. The
 * fixed tables pin the clock changes of chosen years. The last test walks from 1980 to 2100 and
 * compares each sample with the C library, which it steers through the process-wide TZ variable.
 */
#include "common/timeutil.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvex {
namespace {

using std::chrono::seconds;

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with the epoch.
Time utc(std::string_view s) {
  auto t = ParseUTC(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(Time{});
}

TEST(UTCText, WriteAndReadForms) {
  EXPECT_EQ(FormatUTC(Time(seconds(0))), "1970-01-01 00:00:00");
  // The epoch value is spelled out here, which ties the text form to a number that does not come
  // from the parser.
  EXPECT_EQ(FormatUTC(Time(seconds(1797239100))), "2026-12-14 09:05:00");
  for (std::string_view in : {"2026-12-14 09:05:00", "2026-12-14T09:05:00Z", "2026-12-14T09:05:00"})
    EXPECT_EQ(FormatUTC(utc(in)), "2026-12-14 09:05:00") << in;
  EXPECT_EQ(FormatUTC(utc("2024-02-29 23:59:59")), "2024-02-29 23:59:59");
  // The space form takes no Z, while the T form may have one or leave it out. Days are checked
  // against the month and the leap year, and second 60 is refused.
  for (std::string_view bad : {"", "2026-12-14", "2026-12-14 09:05", "2026-12-14 09:05:00Z", "2026-12-14T09:05:00+01:00",
                               "2026-12-14 09:05:00.5", "2026-13-01 00:00:00", "2025-02-29 00:00:00",
                               "2026-12-14 24:00:00", "2026-12-14 09:60:00", "2026-12-14 09:05:60",
                               "2026-12-14 9:05:00 ", "2026/12/14 09:05:00", "x026-12-14 09:05:00"})
    EXPECT_FALSE(ParseUTC(bad).has_value()) << bad;
}

// The offset is subtracted to reach UTC: 10:05 at +01:00 is 09:05, and 00:30 at -02:30 is 03:00.
// Fractions are accepted but do not show in the seconds text.
TEST(RFC3339, OffsetsAndFractions) {
  struct Case {
    std::string in, want_utc;
  } cases[] = {
      {"2026-12-14T09:05:00Z", "2026-12-14 09:05:00"},
      {"2026-12-14T10:05:00+01:00", "2026-12-14 09:05:00"},
      {"2026-12-14T00:30:00-02:30", "2026-12-14 03:00:00"},
      {"2026-12-14T09:05:00.123456Z", "2026-12-14 09:05:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatUTC(*t), c.want_utc) << c.in;
  }
  // Unlike the plain UTC form, a zone is required here, its offset needs the colon, and a decimal
  // point needs digits after it.
  for (std::string_view bad : {"2026-12-14", "2026-12-14T09:05:00", "2026-12-14 09:05:00Z", "heute",
                               "2026-12-14T09:05:00+0100", "2026-12-14T09:05:00.Z"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
}

TEST(Berlin, DisplayAndInputForms) {
  // Without zone data the rows below would tell nothing, so the test stops here.
  ASSERT_TRUE(BerlinZoneLoaded());
  struct Case {
    std::string utc, fmt, input;
  } cases[] = {
      {"2026-12-14 08:05:00", "14.12.2026 09:05 CET", "2026-12-14T09:05"},
      {"2026-07-01 10:00:00", "01.07.2026 12:00 CEST", "2026-07-01T12:00"},
      {"2026-12-31 23:30:00", "01.01.2027 00:30 CET", "2027-01-01T00:30"},
      // Switch days 2026: 29 March 01:00 UTC, 25 October 01:00 UTC.
      {"2026-03-29 00:59:59", "29.03.2026 01:59 CET", "2026-03-29T01:59"},
      {"2026-03-29 01:00:00", "29.03.2026 03:00 CEST", "2026-03-29T03:00"},
      {"2026-10-25 00:59:00", "25.10.2026 02:59 CEST", "2026-10-25T02:59"},
      {"2026-10-25 01:00:00", "25.10.2026 02:00 CET", "2026-10-25T02:00"},
      // Past the end of the transition table, the footer rule applies.
      {"2099-03-29 01:00:00", "29.03.2099 03:00 CEST", "2099-03-29T03:00"},
      {"2099-10-25 00:30:00", "25.10.2099 02:30 CEST", "2099-10-25T02:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(berlinFmt(utc(c.utc)), c.fmt) << c.utc;
    EXPECT_EQ(BerlinInputValue(utc(c.utc)), c.input) << c.utc;
  }
}

TEST(Berlin, ParseInputGapAndRepeatedHour) {
  struct Case {
    std::string input, want_utc;
  } cases[] = {
      {"2026-12-14T09:05", "2026-12-14 08:05:00"},
      {"2026-07-01T12:00", "2026-07-01 10:00:00"},
      // Spring gap: 02:30 does not exist and is read one hour later, 03:30 CEST.
      {"2026-03-29T02:30", "2026-03-29 01:30:00"},
      {"2026-03-29T02:00", "2026-03-29 01:00:00"},
      {"2026-03-29T03:00", "2026-03-29 01:00:00"},
      // Autumn: 02:30 happens twice; the second (CET) occurrence is taken.
      {"2026-10-25T02:30", "2026-10-25 01:30:00"},
      {"2026-10-25T01:59", "2026-10-24 23:59:00"},
      {"2026-10-25T03:00", "2026-10-25 02:00:00"},
      {"2087-10-26T02:15", "2087-10-26 01:15:00"},
      {"2087-03-30T02:15", "2087-03-30 01:15:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseBerlinInput(c.input);
    ASSERT_TRUE(t.has_value()) << c.input;
    EXPECT_EQ(FormatUTC(*t), c.want_utc) << c.input;
  }
  // Only the minute form with a T and two-digit fields is accepted; seconds are refused.
  for (std::string_view bad : {"", "2026-12-14", "2026-12-14T09:05:00", "2026-12-14 09:05", "2026-02-30T10:00",
                               "2026-12-14T24:00", "2026-12-14T9:05"})
    EXPECT_FALSE(ParseBerlinInput(bad).has_value()) << bad;
}

// The embedded rules must agree with the host's zone database (which the test reaches through
// TZ and localtime_r; the program itself never does).
TEST(Berlin, AgreesWithHostZoneDatabase) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // An ASSERT in this lambda leaves only the lambda, so the loops below carry on with the next
  // sample after a failure.
  auto check = [](std::int64_t u) {
    std::time_t tt = static_cast<std::time_t>(u);
    std::tm tm{};
    ASSERT_NE(localtime_r(&tt, &tm), nullptr);
    CivilTime c = ToBerlin(Time(seconds(u)));
    ASSERT_EQ(c.year, tm.tm_year + 1900) << u;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << u;
    ASSERT_EQ(c.day, tm.tm_mday) << u;
    ASSERT_EQ(c.hour, tm.tm_hour) << u;
    ASSERT_EQ(c.minute, tm.tm_min) << u;
    ASSERT_EQ(c.second, tm.tm_sec) << u;
    ASSERT_EQ(c.abbrev, tm.tm_zone) << u;
    // Wall-clock back to the instant: unique times round-trip; in the repeated hour the
    // standard-time occurrence is returned.
    auto back = FromBerlin(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_TRUE(back.has_value());
    // Example: 2026-10-25 00:30 UTC shows as 02:30 CEST, and reading 02:30 back gives the CET
    // occurrence at 01:30 UTC, which is 3600 seconds later. A difference is accepted only in that
    // direction and only for a CEST time.
    if (back->time_since_epoch().count() != u) {
      ASSERT_EQ(back->time_since_epoch().count(), u + 3600) << u;
      ASSERT_EQ(c.abbrev, "CEST") << u;
    }
  };
  const std::int64_t from = utc("1980-01-01 00:00:00").time_since_epoch().count();
  const std::int64_t to = utc("2100-12-31 23:00:00").time_since_epoch().count();
  // A prime step spreads samples over every hour and day of the year.
  for (std::int64_t u = from; u < to; u += 7 * 3600 + 1307) check(u);
  // Around every switch of every year: the hours before and after each transition.
  for (int y = 1980; y <= 2100; ++y) {
    // September is included because summer time ended in that month until 1995.
    for (std::string_view md : {"-03-", "-09-", "-10-"}) {
      for (int d = 24; d <= 31; ++d) {
        // September has no 31st, and utc would report the date as a failure.
        if (md == "-09-" && d > 30) continue;
        std::int64_t day = utc(std::to_string(y) + std::string(md) + std::to_string(d) + " 00:00:00").time_since_epoch().count();
        // The switches fall at 01:00 UTC. Offset 0 plus 3599 is the last second before one, and
        // offset 3600 is the switch itself.
        for (std::int64_t s = -1800; s < 4 * 3600; s += 900) {
          check(day + s);
          check(day + s + 3599);
        }
      }
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace orvex
