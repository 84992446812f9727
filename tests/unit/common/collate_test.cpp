#include "common/collate.h"

#include <algorithm>
#include <string>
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

}  // namespace
}  // namespace orvex
