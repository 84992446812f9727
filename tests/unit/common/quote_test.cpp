#include "common/quote.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc xyz", "\"abc xyz\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      // Umlaut and euro sign are printable; no-break space (Zs), C1 controls, soft hyphen (Cf)
      // and unassigned code points are not.
      {"Grüße €", "\"Grüße €\""},
      {"a\u00a0b", "\"a\\u00a0b\""},
      {"\u0085\u00ad", "\"\\u0085\\u00ad\""},
      {"\u2028\u200b\ufeff", "\"\\u2028\\u200b\\ufeff\""},
      {"\u0378", "\"\\u0378\""},
      {"\U0001F600 \U000E0001 \U0010FFFF", "\"\U0001F600 \\U000e0001 \\U0010ffff\""},
      // Combining marks (M) stay.
      {"e\u0301", "\"e\u0301\""},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong, surrogate, > U+10FFFF.
      {"\x80", "\"\\x80\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82z", "\"\\xe2\\x82z\""},
      // A valid U+FFFD is a symbol and printed as it is.
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Release notes are signed in quoted form: the payload must stay on one line.
TEST(Quote, NotesStayOnOneLine) {
  EXPECT_EQ(Quote("Zeile 1\nZeile 2\t\"x\"\\ ä\u00a0"), "\"Zeile 1\\nZeile 2\\t\\\"x\\\"\\\\ ä\\u00a0\"");
}

}  // namespace
}  // namespace orvex
