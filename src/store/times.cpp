// The stored time texts. Reading goes through ParseUTC, the program's one reading of the three
// forms, so a time written by another tool reads the same in every part of the program.
#include <optional>
#include <string>

#include "store/store_internal.h"

namespace orvex::store::internal {

std::optional<Time> parseStoredTime(std::string_view text) {
  auto t = ParseUTC(text);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::string> formatNullableTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return FormatUTC(*t);
}

}  // namespace orvex::store::internal
