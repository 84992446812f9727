#pragma once
// The quoted form of a text (%q): a double quote, every character escaped where needed, a
// double quote. Printable characters (Unicode general categories L, M, N, P, S and the ASCII
// space, IsPrintable) stay as they are; \" and \\; \a \b \f \n \r \t \v; other characters
// below U+0020 and U+007F as \xHH; other unprintable characters as \uHHHH or \UHHHHHHHH; bytes
// that are not part of valid UTF-8 as \xHH. Hex digits are lower case.
//
// Release notes are signed in this form, so the output must not change between builds: the
// printable table is fixed in our source (common/unicode_tables.inc), not read from a library.
#include <string>
#include <string_view>

namespace orvex {

std::string Quote(std::string_view text);

}  // namespace orvex
