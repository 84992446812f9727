// The access guards in front of the protected routes, and the request's user they leave behind.
#include <openssl/crypto.h>

#include "auth/internal.h"

namespace orvex::auth {

namespace {

// Private context key under which RequireAuth stores the request's user.
const std::string kUserContextKey = "orvex.auth.user";

}  // namespace

const domain::User* UserFromContext(const http::Request& r) {
  return r.Context<domain::User>(kUserContextKey);
}

void SetUserInContext(http::Request& r, domain::User user) {
  r.SetContext(kUserContextKey, std::move(user));
}

http::Handler Service::RequireAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Read before the session: a restore that starts after this point removes the session,
    // and the pin then refuses this request's writes.
    const std::uint64_t generation = store_.DB()->WriteGeneration();
    auto user = UserFromRequest(r);
    if (!user) {
      http::Redirect(w, r, "/login", 303);
      return;
    }
    SetUserInContext(r, std::move(*user));
    const db::WritePin pin(*store_.DB(), generation);
    next(w, r);
  };
}

http::Handler Service::RequireCSRF(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      next(w, r);
      return;
    }
    const std::string content_type = r.headers.Get("Content-Type");
    const domain::User* user = UserFromContext(r);
    auto tokenMatches = [&](std::string_view sent) {
      return user != nullptr && !user->CSRFToken.empty() && sent.size() == user->CSRFToken.size() &&
             CRYPTO_memcmp(sent.data(), user->CSRFToken.data(), sent.size()) == 0;
    };
    if (content_type.starts_with("application/json")) {
      // JSON posts of our page scripts carry the token in a header; the body stays unread
      // for the handler.
      if (!tokenMatches(r.headers.Get("X-CSRF-Token"))) {
        http::Error(w, "CSRF-Validierung fehlgeschlagen", 403);
        return;
      }
      next(w, r);
      return;
    }
    // The server has received the body under the limit of its content type (an upload
    // through the multipart parser); a body that failed there, or does not parse, is refused.
    const Status parsed = content_type.starts_with("multipart/form-data")
                              ? r.ParseMultipartForm(http::kMultipartMemory)
                              : r.ParseForm();
    if (!parsed) {
      http::Error(w, "Ungültige Anfrage", 400);
      return;
    }
    if (!tokenMatches(r.FormValue("csrf_token"))) {
      http::Error(w, "CSRF-Validierung fehlgeschlagen", 403);
      return;
    }
    next(w, r);
  };
}

http::Middleware RequirePermission(std::string key) {
  return [key = std::move(key)](http::Handler next) -> http::Handler {
    return [key, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const domain::User* user = UserFromContext(r);
      if (user == nullptr || !user->Has(key)) {
        http::Error(w, "Keine Berechtigung: " + key, 403);
        return;
      }
      next(w, r);
    };
  };
}

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const domain::User* user = UserFromContext(r);
    if (user == nullptr || !user->IsAdmin()) {
      http::Error(w, "Nur für Admins", 403);
      return;
    }
    next(w, r);
  };
}


}  // namespace orvex::auth
