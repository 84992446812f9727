#include "handlers/admin_internal.h"

#include <charconv>
#include <limits>

#include "auth/auth.h"
#include "domain/domain.h"

namespace orvex::handlers::admin {

std::int64_t parseID(std::string_view text) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)end;
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  if (negative) {
    if (ec == std::errc::result_out_of_range || magnitude > kMaxMagnitude + 1) return kMin;
    if (magnitude == kMaxMagnitude + 1) return kMin;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMaxMagnitude) return kMax;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t pathID(const http::Request& r, std::string_view name) {
  return parseID(r.PathValue(name));
}

std::string errRedirect(std::string_view path, std::string_view message) {
  return std::string(path) + "?err=" + http::QueryEscape(message);
}

std::int64_t actingUserID(const http::Request& r) {
  const domain::User* user = auth::UserFromContext(r);
  return user != nullptr ? user->ID : 0;
}

bool parseFormOr400(http::ResponseWriter& w, http::Request& r) {
  if (auto st = r.ParseForm(); !st) {
    http::Error(w, st.error().Message(), 400);
    return false;
  }
  return true;
}

}  // namespace orvex::handlers::admin
