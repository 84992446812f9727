#pragma once
// Reading ids from a request: path segments, query and form fields, and the acting user. Shared
// by every page of the handlers module; not part of the module's API.
#include <cstdint>
#include <string_view>

#include "http/http.h"

namespace orvex::handlers {

// A decimal 64-bit integer (optional "+" or "-") filling the whole text. Anything else, the
// empty text and numbers beyond the 64-bit range included, is 0: no record has the id 0, so a
// mangled id addresses nothing, and a filter left at 0 selects everything.
std::int64_t parseID(std::string_view text);
// The matched route's path segment `name` read with parseID.
std::int64_t pathID(const http::Request& r, std::string_view name = "id");
// The id of the user the authentication guard attached (0 when none is attached, which the
// guards rule out on protected routes).
std::int64_t actingUserID(const http::Request& r);

}  // namespace orvex::handlers
