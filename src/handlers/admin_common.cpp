/*
 * Turns unreadable forms and failed actions into German texts and redirects, and keeps one-time
 * notes in a mutex-guarded map that Put fills and Take empties.
 */
#include "handlers/admin_internal.h"


namespace orvex::handlers::admin {

std::string errRedirect(std::string_view path, std::string_view message) {
  // A path such as /users?page=2 gets &err= appended, so its own parameters survive.
  const bool has_query = path.find('?') != std::string_view::npos;
  return std::string(path) + (has_query ? "&err=" : "?err=") + http::QueryEscape(message);
}

std::string formErrorText(const Error& e) {
  return e.Is(Error::Kind::TooLarge) ? "Ungültige Anfrage: das Formular ist zu groß" : "Ungültige Anfrage";
}

bool parseFormOr400(http::ResponseWriter& w, http::Request& r) {
  if (auto st = r.ParseForm(); !st) {
    http::Error(w, formErrorText(st.error()), 400);
    return false;
  }
  return true;
}

void ShownOnce::Put(std::string session_key, Note note) {
  constexpr auto kKeep = std::chrono::minutes(10);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // No timer runs, so each Put sweeps out the notes nobody took in time.
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  entries_.insert_or_assign(std::move(session_key), Entry{std::move(note), now + kKeep});
}

std::optional<ShownOnce::Note> ShownOnce::Take(std::string_view session_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<Note> note;
  // An expired note yields nullopt like a missing one, yet is still erased below.
  if (it->second.expires > std::chrono::steady_clock::now()) note = std::move(it->second.note);
  entries_.erase(it);
  return note;
}

}  // namespace orvex::handlers::admin
