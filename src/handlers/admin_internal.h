#pragma once
// Helpers shared by the administration pages of the handlers module (master data, users,
// roles, own account). Not part of the module's API.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/params.h"
#include "http/http.h"

namespace orvex::handlers::admin {

// "<path>?err=<escaped message>": outcomes travel to the next page in the query.
std::string errRedirect(std::string_view path, std::string_view message);

// Parses the request's URL-encoded form; on failure answers 400 with formErrorText and
// returns false. The CSRF guard has normally parsed it already, then this costs nothing.
bool parseFormOr400(http::ResponseWriter& w, http::Request& r);
// What a person reads when a form cannot be parsed, by the failure's kind (the HTTP layer's own
// texts are English and technical): too large, or not readable.
std::string formErrorText(const Error& e);

// The one rule for every password a person types (own account, new user): at least this many
// bytes of UTF-8, the unit bcrypt works in.
inline constexpr std::size_t kMinPasswordBytes = 8;

// A generated password waiting for the one page that shows it: the post that made it answers
// with a redirect, the next page of the same session takes it, and a reload finds nothing.
// Keyed by the session's CSRF token; a text not taken within ten minutes is dropped.
// Thread-safe.
class ShownOnce {
 public:
  struct Note {
    std::string Text;     // the password
    std::string Subject;  // whose it is (the user name)
  };
  void Put(std::string session_key, Note note);
  std::optional<Note> Take(std::string_view session_key);

 private:
  struct Entry {
    Note note;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orvex::handlers::admin
