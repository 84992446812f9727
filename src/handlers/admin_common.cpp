/*
 * Builds error redirect targets and turns unparsable forms into a finished 400 answer.
 */
#include "handlers/admin_internal.h"


namespace orvex::handlers::admin {

std::string errRedirect(std::string_view path, std::string_view message) {
  // Only the message is escaped; `path` must not already contain a query.
  return std::string(path) + "?err=" + http::QueryEscape(message);
}

bool parseFormOr400(http::ResponseWriter& w, http::Request& r) {
  if (auto st = r.ParseForm(); !st) {
    http::Error(w, st.error().Message(), 400);
    // The answer is already written, so the caller must just return.
    return false;
  }
  return true;
}

}  // namespace orvex::handlers::admin
