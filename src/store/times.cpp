// The stored time texts: every reader of a time column goes through parseStoredTime, so a
// time written by another tool in one of the three accepted forms reads the same everywhere.
#include <chrono>
#include <optional>
#include <string>

#include "store/store_internal.h"

namespace orvex::store::internal {

namespace {

// Parses exactly `n` decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD?hh:mm:ss" with the given separator between date and time.
std::optional<Time> parseWithSeparator(std::string_view text, char sep) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != sep ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
      !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Time{std::chrono::sys_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

}  // namespace

// Hand-written rather than a general parser: every vehicle row carries three of these texts,
// and the list and the dashboard read all vehicles.
std::optional<Time> parseStoredTime(std::string_view text) {
  if (text.size() == 19 && text[10] == ' ') return parseWithSeparator(text, ' ');
  if (text.size() == 20 && text[19] == 'Z') return parseWithSeparator(text.substr(0, 19), 'T');
  if (text.size() == 19) return parseWithSeparator(text, 'T');
  return std::nullopt;
}

std::optional<std::string> formatNullableTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return FormatUTC(*t);
}

}  // namespace orvex::store::internal
