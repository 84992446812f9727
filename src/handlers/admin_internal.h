#pragma once
// Helpers shared by the administration pages of the handlers module (master data, users,
// roles, own account). Not part of the module's API.
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/params.h"
#include "http/http.h"

namespace orvex::handlers::admin {

// "<path>?err=<escaped message>": outcomes travel to the next page in the query.
std::string errRedirect(std::string_view path, std::string_view message);

// Parses the request's URL-encoded form; on failure answers 400 with the parser's text and
// returns false. The CSRF guard has normally parsed it already, then this costs nothing.
bool parseFormOr400(http::ResponseWriter& w, http::Request& r);

}  // namespace orvex::handlers::admin
