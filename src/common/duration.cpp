/*
 * Converts between nanosecond counts and texts made of numbers with units; a text that cannot be
 * read yields an error quoting it. Parsing strips a sign, then repeatedly takes a number, its
 * fraction and its unit off the front of a shrinking view and adds the product to a total.
 * Magnitudes stay unsigned up to 2^63, because the lowest int64 has no positive counterpart, and
 * the sign is applied last. Formatting appends characters from last to first and reverses the
 * string once at the end.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/quote.h"

namespace orvex {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min| of int64

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading decimal digits; false on overflow beyond 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps value * 10 within 64 bits; the check after the addition catches the last digit.
    // 9223372036854775809 passes here with 922337203685477580 and is refused there, one above the
    // limit.
    if (value > kMaxMagnitude / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point as value/scale; digits beyond what fits are dropped.
std::size_t leadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Surplus digits are still consumed and counted so that the unit behind them is found; value
    // and scale stop growing together and keep their ratio.
    if (overflow) continue;
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
  return i;
}

std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000ULL * 1000 * 1000;
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ULL * 1000 * 1000 * 1000;
  // Zero stands for an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

// Writes the fraction of v/10^prec into the back of buf (digits without trailing zeros,
// the point omitted when nothing is left); returns v/10^prec.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail("ungültige Dauer " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero would otherwise fail for its missing unit. The sign is already gone, so "+0" and
  // "-0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    const std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    const bool pre = s.size() != before;
    bool post = false;
    std::uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = leadingFraction(s, frac, scale) > 0;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" are read, ".s" is refused.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two parts.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    if (unit_text.empty()) return Fail("fehlende Einheit in Dauer " + Quote(text));
    const std::uint64_t unit = unitNanos(unit_text);
    if (unit == 0) return Fail("unbekannte Einheit " + Quote(unit_text) + " in Dauer " + Quote(text));
    // Dividing the limit avoids a wrapped product; for "h" at most 2562047 whole hours pass.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac 5 and scale 10 add 1800000000000 to the 3600000000000 already in v;
      // anything below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Unsigned negation also covers a total of exactly 2^63, which becomes the lowest int64; without
  // a sign that total does not fit.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;  // built from the back, reversed at the end
  constexpr std::uint64_t kSecond = 1000ULL * 1000 * 1000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1000 * 1000) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    // 1500 ns has prec 3: two zeros are skipped, "5" and "." are appended, and the returned 1
    // completes "1.5µs".
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    // Higher units appear only when something is left for them: 5400 seconds give "0s", then 90
    // minutes give "30m" and finally "1h", together "1h30m0s".
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace orvex
