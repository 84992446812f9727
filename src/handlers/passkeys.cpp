// The passkey endpoints: registration for the logged-in user (account page), login without a
// user name (login page) and deleting an own passkey. The begin and finish steps speak JSON
// with the page scripts.
#include <string>

#include "auth/auth.h"
#include "common/log.h"
#include "common/utf8.h"
#include "domain/domain.h"
#include "handlers/handlers.h"

namespace orvex::handlers {
namespace {

constexpr std::string_view kOK = R"({"ok":true})";
constexpr std::string_view kDefaultName = "Passkey";
constexpr std::string_view kLoginFailed = "Authentifizierung fehlgeschlagen";
constexpr std::string_view kTooManyAttempts = "Zu viele Anmeldeversuche";

// The protected routes run behind the authentication guard, so a user is always there; without
// one (a wiring fault) the request is refused rather than served for nobody.
const domain::User* requireUser(http::ResponseWriter& w, http::Request& r) {
  const domain::User* user = auth::UserFromContext(r);
  if (user == nullptr) http::Error(w, "Nicht angemeldet", 401);
  return user;
}

}  // namespace

void Handlers::PostPasskeyRegisterBegin(W& w, R& r) {
  const domain::User* user = requireUser(w, r);
  if (user == nullptr) return;
  auto options = passkeys_.BeginRegistration(r, w, *user);
  if (!options) {
    http::Error(w, shownText(r, options.error()), 500);
    return;
  }
  http::WriteJSON(w, 200, *options);
}

void Handlers::PostPasskeyRegisterFinish(W& w, R& r) {
  const domain::User* user = requireUser(w, r);
  if (user == nullptr) return;
  std::string name(TrimSpace(r.Query().Get("name")));
  if (name.empty()) name = kDefaultName;
  if (auto st = passkeys_.FinishRegistration(r, *user, name); !st) {
    http::Error(w, shownText(r, st.error()), 400);
    return;
  }
  http::WriteJSON(w, 200, kOK);
}

void Handlers::PostPasskeyLoginBegin(W& w, R& r) {
  auto options = passkeys_.BeginLogin(r, w);
  if (!options) {
    http::Error(w, shownText(r, options.error()), 500);
    return;
  }
  http::WriteJSON(w, 200, *options);
}

void Handlers::PostPasskeyLoginFinish(W& w, R& r) {
  if (!auth_.AllowLogin(r)) {
    w.Header().Set("Retry-After", "60");
    http::Error(w, kTooManyAttempts, 429);
    return;
  }
  if (auto user = passkeys_.FinishLogin(w, r); !user) {
    // The browser learns nothing of the cause; the log keeps it for the administrator.
    Logf("Passkey-Anmeldung fehlgeschlagen: {}", user.error().Message());
    http::Error(w, kLoginFailed, 401);
    return;
  }
  http::WriteJSON(w, 200, kOK);
}

void Handlers::PostPasskeyDelete(W& w, R& r) {
  const domain::User* user = requireUser(w, r);
  if (user == nullptr) return;
  if (auto st = passkeys_.DeletePasskey(r.PathValue("id"), user->ID); !st) {
    http::Error(w, shownText(r, st.error()), 400);
    return;
  }
  http::Redirect(w, r, "/account", 303);
}

}  // namespace orvex::handlers
