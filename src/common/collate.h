#pragma once
// The order in which names are listed and offered: the German dictionary order, with our own
// folding instead of a collation library. Case does not count, a letter with a diacritic
// stands with its base letter (Ä beside A, not after Z; "Öhlins" among the O), ß counts as ss,
// Æ Œ Ĳ Þ as their two letters. Names that fold the same keep a fixed order by their bytes,
// so the order is total and the same on every machine.
#include <string_view>

namespace orvex {

// Negative, zero or positive as `a` sorts before, with or after `b`; zero only for equal bytes.
int GermanCompare(std::string_view a, std::string_view b);

inline bool GermanLess(std::string_view a, std::string_view b) { return GermanCompare(a, b) < 0; }

}  // namespace orvex
