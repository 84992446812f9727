/*
 * Exercises the conversion between duration text and nanoseconds with one table per direction and
 * one of texts to refuse. Parsing accepts several spellings of a value, such as 90m, 1h30m and
 * 1.5h, while formatting gives a single form. The tables therefore check the two functions
 * separately and do not feed the output of one into the other.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two largest magnitudes differ by one: 9223372036854775808ns is accepted behind a minus sign
// but appears without it among the rejected texts.
TEST(ParseDuration, Accepted) {
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"12h", hours(12)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"-2h45m", -(hours(2) + minutes(45))},
      {"+8h", hours(8)},
      {"300ms", milliseconds(300)},
      {"10us", microseconds(10)},
      {"10\u00b5s", microseconds(10)},
      {"10\u03bcs", microseconds(10)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Rejected) {
  // 2562048h overflows, because INT64_MAX nanoseconds end at 2562047h47m16.854775807s. A number
  // needs a unit unless it is zero.
  for (std::string in : {"", "8", "+", "-", ".", ".s", "1", "1x", "h", "1h30", "1 h", " 1h", "1h ", "1H",
                         "1hh", "--1h", "9223372036854775808ns", "2562048h", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(in).has_value()) << in;
  }
}

// From one second up, units below the largest are written even when zero, as in 24h0m0s; below
// that, a single unit carries the fraction, so 1500 microseconds give 1.5ms.
TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {hours(24), "24h0m0s"},
      {minutes(90), "1h30m0s"},
      {seconds(90), "1m30s"},
      {seconds(5), "5s"},
      {milliseconds(1500), "1.5s"},
      {hours(1) + milliseconds(1), "1h0m0.001s"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2), "2\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(100), "100ns"},
      {-minutes(90), "-1h30m0s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace orvex
