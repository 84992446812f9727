/*
 * Turns arbitrary bytes into an escaped text, one decoded character at a time. Each pass removes
 * at least one byte, so malformed input cannot stall the loop.
 */
#include "common/quote.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "common/utf8.h"

namespace orvex {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (!d.valid) {
      // Writes the raw byte, not the U+FFFD the decoder reports: a lone 0xFF becomes \xff, and
      // decoding resumes at the next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      // Inside the switch, continue moves on to the next character, so the range checks below see
      // only characters without a short escape.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
    } else if (IsPrintable(r)) {
      out.append(bytes);
    } else if (r <= 0xFFFF) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvex
