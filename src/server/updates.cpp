// The update folder under "/updates/": files only, no listings, nothing outside the folder.
#include <system_error>

#include "common/files.h"
#include "http/http.h"
#include "server/server.h"

namespace orvex::server {

http::Handler UpdatesFolder(std::string dir) {
  // The disk file server cleans the path as if it began at the folder's root.
  http::Handler files = http::DirFileServer(dir);
  return [dir = std::move(dir), files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    const std::string& rest = r.path;  // the prefix "/updates/" is already removed
    if (rest.empty() || rest.ends_with('/') || rest.find('\0') != std::string::npos) return http::NotFound(w, r);
    // The same cleaning as the file server, to look at the entry before the headers are set.
    std::string inside = "/";
    for (std::size_t i = 0; i <= rest.size();) {
      std::size_t slash = rest.find('/', i);
      if (slash == std::string::npos) slash = rest.size();
      const std::string seg = rest.substr(i, slash - i);
      if (seg == "..") {
        if (inside.size() > 1) inside.erase(inside.find_last_of('/', inside.size() - 2) + 1);
      } else if (!seg.empty() && seg != ".") {
        inside += seg + "/";
      }
      i = slash + 1;
    }
    if (inside.size() > 1) inside.pop_back();
    if (auto info = files::Stat(dir + inside)) {
      if (info->type == files::Info::Type::Folder) return http::NotFound(w, r);
    } else if (info.error() == std::errc::no_such_file_or_directory || info.error() == std::errc::not_a_directory) {
      return http::NotFound(w, r);
    }
    w.Header().Set("Cache-Control", rest.ends_with(".json") ? "no-cache" : "public, max-age=86400");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    files(w, r);
  };
}

}  // namespace orvex::server
