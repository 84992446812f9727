#pragma once
// Helpers shared by the .cpp files of the http module. Not part of its API: other modules
// include only http.h.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace orvex::http::internal {

bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// Percent-decoding; `plus_is_space` for query components. nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Escapes a decoded path for comparison with the path as sent (keeps "/" and the sub-delims
// a path may carry unescaped).
std::string EscapePath(std::string_view path);

// Lexical path cleaning: "." and ".." resolved, repeated "/" collapsed; "" becomes ".".
std::string CleanPath(std::string_view p);
// CleanPath for request paths: always rooted, a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

// A guess at the type of a body from its first bytes, for responses without Content-Type.
std::string DetectContentType(std::string_view data);

// The media type of a Content-Type value, lower-cased, and one of its parameters.
std::string MediaType(std::string_view content_type);
std::optional<std::string> MediaParam(std::string_view content_type, std::string_view name);

// Adds the pairs of `query` to `out`, skipping malformed ones; returns the first problem.
std::optional<orvex::Error> ParseQueryInto(Values& out, std::string_view query);

// Reads a body given as a string (for in-process requests).
std::unique_ptr<BodyReader> StringBody(std::string data);

}  // namespace orvex::http::internal
