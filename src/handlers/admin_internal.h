#pragma once
// Helpers shared by the administration pages of the handlers module (master data, users,
// roles, own account). Not part of the module's API.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace orvex::handlers::admin {

// A decimal 64-bit integer (optional sign) filling the whole text. Text that is not a number,
// the empty text included, is 0; a number beyond the 64-bit range gives the nearest limit.
// Neither 0 nor a limit matches a stored row, so a mangled id simply addresses nothing.
std::int64_t parseID(std::string_view text);
// The route's path segment `name` read with parseID.
std::int64_t pathID(const http::Request& r, std::string_view name = "id");

// "<path>?err=<escaped message>": outcomes travel to the next page in the query.
std::string errRedirect(std::string_view path, std::string_view message);

// The acting user's id (0 when no user is attached, which the guards rule out).
std::int64_t actingUserID(const http::Request& r);

// Parses the request's URL-encoded form; on failure answers 400 with the parser's text and
// returns false. The CSRF guard has normally parsed it already, then this costs nothing.
bool parseFormOr400(http::ResponseWriter& w, http::Request& r);

}  // namespace orvex::handlers::admin
