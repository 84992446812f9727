// The own account page ("Mein Konto"): who is logged in, the password change, the passkey
// list; and the background task that purges expired sessions and passkey ceremonies.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"

namespace orvex::handlers {
namespace {


void redirectAccountError(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  http::Redirect(w, r, admin::errRedirect("/account", message), 303);
}

}  // namespace

void Handlers::GetAccount(W& w, R& r) {
  PageCtx ctx = baseCtx(r, "Mein Konto", "account");
  const http::Values& query = r.Query();
  const std::string success = query.Get("ok");
  const std::string error = query.Get("err");
  // A list that cannot be read shows as none; the page itself still works.
  std::vector<domain::Passkey> passkeys;
  if (ctx.User != nullptr) passkeys = passkeys_.Passkeys(ctx.User->ID).value_or(passkeys);
  r_.Render(w, "account", ctx, [&](ctemplate::TemplateDictionary& d) {
    if (ctx.User != nullptr) {
      d.SetValue("ACCOUNT_NAME", ctx.User->Username);
      d.SetValue("ACCOUNT_ROLE", ctx.User->Role);
    }
    if (!success.empty()) d.ShowSection("SUCCESS");
    if (!error.empty()) d.AddSectionDictionary("ERROR")->SetValue("ERROR_TEXT", error);
    if (passkeys.empty()) {
      d.ShowSection("NO_PASSKEYS");
    } else {
      d.ShowSection("HAS_PASSKEYS");
    }
    for (const domain::Passkey& p : passkeys) {
      ctemplate::TemplateDictionary* row = d.AddSectionDictionary("PASSKEYS");
      row->SetValue("NAME", p.Name);
      // Berlin time with its zone, as every time the pages show.
      row->SetValue("CREATED", berlinTime(p.CreatedAt));
      row->SetValue("ID_PATH", http::PathEscape(p.ID));
    }
  });
}

void Handlers::PostAccountPassword(W& w, R& r) {
  if (!admin::parseFormOr400(w, r)) return;
  const domain::User* user = auth::UserFromContext(r);
  if (user == nullptr) {
    http::Redirect(w, r, "/login", 303);
    return;
  }
  // Passwords are taken exactly as typed: blanks at either end are part of them.
  const std::string current = r.FormValue("current_password");
  const std::string next = r.FormValue("new_password");
  const std::string confirm = r.FormValue("new_password_confirm");
  // The length counts bytes of the UTF-8 text, the unit bcrypt works in.
  if (next.size() < admin::kMinPasswordBytes) {
    redirectAccountError(w, r, "Neues Passwort muss mindestens 8 Zeichen haben.");
    return;
  }
  if (next != confirm) {
    redirectAccountError(w, r, "Die beiden neuen Passwörter stimmen nicht überein.");
    return;
  }
  if (!auth::VerifyPassword(user->PasswordHash, current)) {
    redirectAccountError(w, r, "Aktuelles Passwort ist falsch.");
    return;
  }
  if (auto st = auth_.UpdatePassword(user->ID, next); !st) {
    logStoreFailure(r, st.error());
    redirectAccountError(w, r, "Passwort konnte nicht gespeichert werden: " + db::UserText(st.error()));
    return;
  }
  http::Redirect(w, r, "/account?ok=1", 303);
}

std::jthread StartSessionPurger(std::stop_token cancel, auth::Service& auth,
                                std::function<void()> purge_ceremonies,
                                std::chrono::nanoseconds interval) {
  return std::jthread([cancel = std::move(cancel), &auth,
                       purge_ceremonies = std::move(purge_ceremonies),
                       interval](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    // Either signal ends the task: the start-up cancellation or the thread's own stop request
    // (the owner going away).
    std::stop_source stop;
    std::stop_callback on_cancel(cancel, [&] { stop.request_stop(); });
    std::stop_callback on_own(own, [&] { stop.request_stop(); });
    std::unique_lock lock(mu);
    while (true) {
      // The first purge runs one interval after the start.
      if (cv.wait_for(lock, stop.get_token(), interval, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
      lock.unlock();
      // Failures are ignored: the next tick tries again.
      auth.PurgeExpired();
      if (purge_ceremonies) purge_ceremonies();
      lock.lock();
    }
  });
}

}  // namespace orvex::handlers
