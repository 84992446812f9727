#pragma once
// The whole HTTP interface: the public routing table (static files, login, logout, passkey
// login, update distribution) and, behind RequireAuth and RequireCSRF, the protected table with
// each route's permission or administrator guard.
#include <string>

#include "auth/auth.h"
#include "handlers/handlers.h"
#include "http/http.h"

namespace orvex::server {

// Builds the handler tree. `static_files` serves the embedded static folder (mounted under
// "/static/"); `updates_dir` is the update-distribution folder or "" when none is configured
// (then "/updates/" and "/download" do not exist). The returned handler keeps its routing
// tables alive; `h` and `auth` must outlive it.
http::Handler New(handlers::Handlers& h, auth::Service& auth, http::Handler static_files,
                  std::string updates_dir);

}  // namespace orvex::server
