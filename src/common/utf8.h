#pragma once
// Strict UTF-8 decoding shared by the quoting and the byte-length rules: overlong forms,
// surrogates and code points above U+10FFFF are invalid.
#include <cstddef>
#include <string_view>

namespace orvex {

struct DecodedRune {
  char32_t rune;      // the code point, or U+FFFD when invalid
  std::size_t size;   // bytes consumed (1 for an invalid byte)
  bool valid;
};

// Decodes the code point at the start of `s` (which must not be empty).
DecodedRune DecodeRune(std::string_view s);

// True when `s` is valid UTF-8 as a whole.
bool ValidUTF8(std::string_view s);

// `s` without Unicode white space (the White_Space property: blank, tab, line breaks, no-break
// space, …) at either end; used for configuration lines and for names typed into forms.
std::string_view TrimSpace(std::string_view s);

}  // namespace orvex
