/*
 * Holds parseID to a strict reading, in which the whole text is one signed decimal 64-bit number
 * or the result is 0.
 */
#include "handlers/params.h"

#include <gtest/gtest.h>

namespace orvex::handlers {
namespace {

TEST(ParseID, WholeDecimalTextOrZero) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // Both ends of the range stand beside the value one past them, which must give 0 and neither
  // wrap nor clamp.
  const Case cases[] = {
      {"42", 42}, {"+42", 42}, {"-7", -7}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      // Not a decimal 64-bit integer: 0, which no record has.
      {"", 0}, {"+", 0}, {"-", 0}, {"+-5", 0}, {"--5", 0}, {" 5", 0}, {"5 ", 0}, {"1e3", 0},
      {"0x10", 0}, {"9223372036854775808", 0}, {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseID(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
}  // namespace orvex::handlers
