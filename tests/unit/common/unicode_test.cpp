#include "common/unicode.h"

#include <unicode/uchar.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/utf8.h"

namespace orvex {
namespace {

// Our tables were generated from Debian 12's ICU; they must agree with it on every code point,
// surrogates and unassigned ones included.
TEST(UnicodeTables, EqualICUOnEveryCodePoint) {
  constexpr auto kPrintMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int white_space = 0, printable = 0, mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool icu_space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    const bool icu_print = c == 0x20 || (U_GET_GC_MASK(c) & kPrintMask) != 0;
    const auto r = static_cast<char32_t>(c);
    white_space += IsWhiteSpace(r);
    printable += IsPrintable(r);
    if (IsWhiteSpace(r) != icu_space || IsPrintable(r) != icu_print) {
      if (++mismatches <= 10)
        ADD_FAILURE() << fmt::format("U+{:04X}: White_Space {} (ICU {}), printable {} (ICU {})", c, IsWhiteSpace(r),
                                     icu_space, IsPrintable(r), icu_print);
    }
  }
  EXPECT_EQ(mismatches, 0) << "ICU " << U_ICU_VERSION << "; regenerate with tools/unicode_tables";
  // Unicode 15.0: 25 white-space code points; the printable count is a sanity bound only.
  EXPECT_EQ(white_space, 25);
  EXPECT_GT(printable, 140000);
  EXPECT_FALSE(IsWhiteSpace(0x110000));
  EXPECT_FALSE(IsPrintable(0x110000));
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0\u3000Zubehör Ä\u2029\u0085", "Zubehör Ä"},
      {"a \u202f b", "a \u202f b"},
      // Not White_Space: zero-width space, byte-order mark, Mongolian vowel separator.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180ex", "\u180ex"},
      // An invalid byte is no space, and a space byte inside a broken sequence stays.
      {" \xe3\x80 ", "\xe3\x80"},
      {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvex
