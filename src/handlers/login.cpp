// The login page and the password login and logout posts.
#include "auth/auth.h"
#include "db/db.h"
#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "common/utf8.h"

namespace orvex::handlers {
namespace {

constexpr std::string_view kLoginFailed = "Ungültige Anmeldedaten";
constexpr std::string_view kTooManyAttempts =
    "Zu viele Anmeldeversuche. Bitte warten Sie eine Minute.";

}  // namespace

void Handlers::GetLogin(W& w, R& r) {
  if (auto user = auth_.UserFromRequest(r); user) {
    http::Redirect(w, r, "/", 303);
    return;
  }
  LoginData data;
  data.Info = r.Query().Get("info");
  r_.RenderLogin(w, loginData(std::move(data)));
}

void Handlers::PostLogin(W& w, R& r) {
  if (auto st = r.ParseForm(); !st) {
    http::Error(w, admin::formErrorText(st.error()), 400);
    return;
  }
  if (!auth_.AllowLogin(r)) {
    w.Header().Set("Retry-After", "60");
    http::Error(w, kTooManyAttempts, 429);
    return;
  }
  // Trimmed like a name given when the account was made, so a pasted no-break space around
  // the name does not lock its owner out; the password is taken exactly as sent.
  std::string username(TrimSpace(r.FormValue("username")));
  std::string password = r.FormValue("password");
  auto user = auth_.Login(w, username, password);
  if (user) {
    http::Redirect(w, r, "/", 303);
    return;
  }
  // Wrong name and wrong password look the same; a storage that failed says so (the visitor
  // would otherwise doubt a correct password), and its SQLite text goes to the log.
  LoginData data;
  if (user.error().Is(Error::Kind::Refused)) {
    data.Error = kLoginFailed;
  } else {
    logStoreFailure(r, user.error());
    data.Error = "Anmeldung zurzeit nicht möglich: " + db::UserText(user.error());
  }
  r_.RenderLogin(w, loginData(std::move(data)));
}

void Handlers::PostLogout(W& w, R& r) {
  auth_.Logout(w, r);
  http::Redirect(w, r, "/login", 303);
}

}  // namespace orvex::handlers
