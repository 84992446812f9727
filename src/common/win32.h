#pragma once
// The Windows API for the *_windows.cpp files of the portable helpers (never included by a
// header or by portable code). Windows 10 is the target; Winsock comes before windows.h, as
// Boost.Asio needs it, so a file may include both in any order after this one.
#if !defined(_WIN32)
#error "common/win32.h is for Windows builds only"
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace orvex::win {

// UTF-8 and UTF-16; invalid sequences become U+FFFD instead of failing.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A Windows system error code as std::error_code: its message is the system's text (UTF-8),
// and it compares equal to the std::errc value of the same meaning.
std::error_code ErrorOf(DWORD code);
// ErrorOf(GetLastError()).
std::error_code LastError();

}  // namespace orvex::win
