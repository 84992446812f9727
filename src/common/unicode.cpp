#include "common/unicode.h"

#include <algorithm>
#include <span>

namespace orvex {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "common/unicode_tables.inc"

constexpr bool ascendingAndDisjoint(std::span<const CodeRange> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first)) return false;
  }
  return true;
}
static_assert(ascendingAndDisjoint(kWhiteSpace));
static_assert(ascendingAndDisjoint(kPrintable));

bool inTable(std::span<const CodeRange> table, char32_t r) {
  // The first range that ends at or after r is the only one that can hold it.
  auto it = std::ranges::lower_bound(table, r, {}, &CodeRange::last);
  return it != table.end() && it->first <= r;
}

}  // namespace

bool IsWhiteSpace(char32_t r) { return inTable(kWhiteSpace, r); }

bool IsPrintable(char32_t r) { return inTable(kPrintable, r); }

}  // namespace orvex
