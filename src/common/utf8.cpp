/*
 * Decodes UTF-8 one character at a time; validation and trimming both advance by the size that
 * DecodeRune reports.
 */
#include "common/utf8.h"

#include "common/unicode.h"

namespace orvex {

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const DecodedRune bad{U'\uFFFD', 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t rune;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example: E2
  // 82 AC gives need 2 and ends as rune 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < need + 1) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Comparing with min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, need + 1, true};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

namespace {

// The character starting at `pos` is white space; `size` receives its length in bytes.
bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t& size) {
  DecodedRune r = DecodeRune(s.substr(pos));
  size = r.size;
  return r.valid && IsWhiteSpace(r.rune);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t size = 0;
  while (!s.empty() && isSpaceAt(s, 0, size)) s.remove_prefix(size);
  while (!s.empty()) {
    // Walk back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The character must end exactly where the text ends. For a space followed by a stray 0x80 the
    // walk stops at the space, whose size of 1 falls short of the end, so nothing is trimmed.
    if (!isSpaceAt(s, start, size) || start + size != s.size()) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace orvex
