/*
 * Turns request text into ids: pathID feeds a named route segment through parseID, and a missing
 * user yields 0 just as unusable text does.
 */
#include "handlers/params.h"

#include <charconv>

#include "auth/auth.h"

namespace orvex::handlers {

std::int64_t parseID(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a "-" but no "+"; "+-5" must not slip through as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  if (digits.empty()) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first foreign character without an error: "12a" gives 12, and only the
  // end check makes it 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::int64_t pathID(const http::Request& r, std::string_view name) {
  return parseID(r.PathValue(name));
}

std::int64_t actingUserID(const http::Request& r) {
  const domain::User* user = auth::UserFromContext(r);
  return user != nullptr ? user->ID : 0;
}

}  // namespace orvex::handlers
