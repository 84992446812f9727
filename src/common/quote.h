#pragma once
// The quoted form of a text (%q): a double quote, every character escaped where needed, a
// double quote. Printable characters (Unicode general categories L, M, N, P, S and the ASCII
// space, decided by ICU) stay as they are; \" and \\; \a \b \f \n \r \t \v; other characters
// below U+0020 and U+007F as \xHH; other unprintable characters as \uHHHH or \UHHHHHHHH; bytes
// that are not part of valid UTF-8 as \xHH. Hex digits are lower case.
//
// Release notes are signed in this form, so the output must not change between builds of
// the same ICU data.
#include <string>
#include <string_view>

namespace orvex {

std::string Quote(std::string_view text);

}  // namespace orvex
