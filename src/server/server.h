#pragma once
// The whole HTTP interface: the public routing table (static files, login, logout, passkey
// login, update distribution) and, behind RequireAuth and RequireCSRF, the protected table with
// each route's permission or administrator guard.
#include <cstddef>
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

// The number of rows of the protected route table (a test holds its own list of the routes and
// their guards to it, so a route added to one and not the other fails).
std::size_t ProtectedRouteCount();

// Serves the files of the update-distribution folder `dir` (mounted under "/updates/", the
// prefix removed): 404 for the folder itself, folders and missing files; "no-cache" for JSON,
// a day's caching for everything else; a path never leaves the folder.
http::Handler UpdatesFolder(std::string dir);

}  // namespace orvex::server
