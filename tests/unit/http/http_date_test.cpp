#include <ctime>

#include <gtest/gtest.h>

#include "http/internal.h"

namespace orvex::http::internal {
namespace {

// The C library's reading of the three forms (strptime in the C locale, then timegm), which
// ParseHTTPDate replaces with portable code of its own: both must agree on every text.
std::optional<std::chrono::sys_seconds> libcParse(std::string_view s) {
  const std::string text(TrimOWS(s));
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end != nullptr && *end == '\0') return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

TEST(HTTPDateTest, ParsesAsTheCLibraryDoes) {
  const char* const cases[] = {
      // The three forms of RFC 9110, with their usual example.
      "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
      // Names in any case, full or short, weekdays that do not fit the date.
      "sunday, 06 november 1994 08:49:37 GMT", "MON, 06 NOV 1994 08:49:37 GMT", "Tue, 29 Feb 2000 23:59:59 GMT",
      "Wednesday, 01-Jan-70 00:00:00 GMT", "Thu, 01-Jan-68 00:00:00 GMT", "Friday, 31-Dec-69 12:00:00 GMT",
      // Days past the month's end, leap seconds, short numbers, blanks.
      "Mon, 31 Feb 2023 10:00:00 GMT", "Mon, 30 Jun 2015 23:59:60 GMT", "Mon, 1 Jan 2024 1:2:3 GMT",
      "  Mon,   06 Nov 1994 08:49:37   GMT ", "Mon,06 Nov 1994 08:49:37GMT", "Mon, 06 Nov 1994 08: 49: 37 GMT",
      "Sun Nov 6 08:49:37 1994", "Sun Nov 16 08:49:37 94", "Sat, 01 Jan 0 00:00:00 GMT",
      "Sat, 31 Dec 9999 23:59:59 GMT", "Fri, 13 Dec 1901 20:45:52 GMT",
      // Refused: out of range, wrong zone, trailing text, missing parts, too many digits.
      "Mon, 32 Jan 2024 00:00:00 GMT", "Mon, 00 Jan 2024 00:00:00 GMT", "Mon, 01 Jan 2024 24:00:00 GMT",
      "Mon, 01 Jan 2024 00:60:00 GMT", "Mon, 01 Jan 2024 00:00:62 GMT", "Mon, 01 Jan 2024 00:00:00 UTC",
      "Mon, 01 Jan 2024 00:00:00 GMT x", "Mon, 01 Jan 2024 00:00 GMT", "Mon, 001 Jan 2024 00:00:00 GMT",
      "Mon, 01 Jan 20245 00:00:00 GMT", "Mo, 01 Jan 2024 00:00:00 GMT", "Mon, 01 Janu 2024 00:00:00 GMT",
      "Mon 01 Jan 2024 00:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 gmt", "", "GMT", "Sun Nov  6 08:49:37",
      "Monday, 06-Nov-1994 08:49:37 GMT", "Mon, 45 Nov 1994 08:49:37 GMT", "Mon, 4 5 Nov 1994 08:49:37 GMT",
  };
  for (const char* text : cases) EXPECT_EQ(ParseHTTPDate(text), libcParse(text)) << '"' << text << '"';
  EXPECT_EQ(ParseHTTPDate(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0junk", 35)),
            ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
}

TEST(HTTPDateTest, FormatsAsGmtimeDoes) {
  using namespace std::chrono;
  // Within the clock's range (±292 years of nanoseconds); before 1970 as well.
  for (std::int64_t t : {0LL, 784111777LL, 951868799LL, 951868800LL, 4102444799LL, 7258118399LL, -1LL, -86401LL}) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(FormatHTTPDate(system_clock::from_time_t(tt)), want) << t;
    if (t >= 0) {
      EXPECT_EQ(FormatHTTPDate(system_clock::from_time_t(tt) + milliseconds(999)), want) << t;
    }
    EXPECT_EQ(ParseHTTPDate(want), sys_seconds(seconds(t))) << want;
  }
}

}  // namespace
}  // namespace orvex::http::internal
