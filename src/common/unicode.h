#pragma once
// The two Unicode properties the program asks about, from tables of code-point ranges in our
// own source (unicode_tables.inc, generated from Debian 12's ICU 72, Unicode 15.0), so no
// Unicode library is linked and every build answers the same.
namespace orvex {

// The White_Space property: tab, line feed to carriage return, space, U+0085, no-break
// space, the other Unicode spaces and the line and paragraph separators.
bool IsWhiteSpace(char32_t r);

// Printable as the quoting means it: general category L, M, N, P or S, or U+0020.
bool IsPrintable(char32_t r);

}  // namespace orvex
