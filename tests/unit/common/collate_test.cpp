#include "common/collate.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Case does not count, a letter with a diacritic stands with its base letter, ß and the
// ligatures as two letters; names that fold the same stay apart by their bytes.
TEST(GermanOrder, SortsNamesInPlace) {
  std::vector<std::string> names = {"Zündapp", "aprilia", "Öhlins", "BMW",     "Ohvale", "Ural",
                                    "Straße",  "Strasse", "Äon",    "Adly",    "Zz",     "zz",
                                    "Škoda",   "Œuvre",   "Oeko",   "10 Jahre", "2 Takt", "",
                                    "Ωmega",   "Zu",      "\xff"};
  std::sort(names.begin(), names.end(), GermanLess);
  EXPECT_EQ(names, (std::vector<std::string>{"", "10 Jahre", "2 Takt", "Adly", "Äon", "aprilia", "BMW",
                                             "Oeko", "Œuvre", "Öhlins", "Ohvale", "Škoda", "Strasse",
                                             "Straße", "Ural", "Zu", "Zündapp", "Zz", "zz", "Ωmega",
                                             "\xff"}));
  EXPECT_EQ(GermanCompare("Ärger", "Ärger"), 0);
  EXPECT_LT(GermanCompare("Ärger", "arges"), 0);
  EXPECT_GT(GermanCompare("Ärger", "Arger"), 0);  // the same letters: the bytes decide
}

// Names mixing plain ASCII with folded letters at every position: the comparison agrees with
// comparing the folded texts first and the bytes second, and is antisymmetric. The pieces are
// chosen so that the quick ASCII path and the decoding path meet in the same names ("Ä" beside
// "a" and "A", "ß" beside "ss", an invalid byte beside the largest letters).
TEST(GermanOrder, AgreesWithTheFoldedTextsOnMixedNames) {
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"},   {"A", "a"},  {"\xc3\x84", "a"}, {"\xc3\xa4", "a"}, {"s", "s"},
      {"S", "s"},   {"ss", "ss"}, {"\xc3\x9f", "ss"}, {"z", "z"},        {"Z", "z"},
      {" ", " "},   {"1", "1"},  {"\xc5\x92", "oe"}, {"o", "o"},        {"\xff", "\x7f\x7f"}};
  std::mt19937 rng(7);
  auto name = [&](std::string& folded) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      const auto& [b, f] = pieces[rng() % pieces.size()];
      bytes += b;
      folded += f;
    }
    return bytes;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string fa, fb;
    const std::string a = name(fa), b = name(fb);
    const int folded = fa.compare(fb), bytes = a.compare(b);
    const int expected = folded != 0 ? (folded < 0 ? -1 : 1) : (bytes < 0 ? -1 : (bytes > 0 ? 1 : 0));
    ASSERT_EQ(GermanCompare(a, b), expected) << '"' << a << "\" vs \"" << b << '"';
    ASSERT_EQ(GermanCompare(b, a), -expected);
  }
}

}  // namespace
}  // namespace orvex
