/*
 * Sets up the shared handler object and gives its route methods the common parts of an answer:
 * page context, message box, refusal page and replies to failed store calls. Outcomes travel
 * between pages in the query: storeFailureRedirect writes "err", and flashMsg reads it on the next
 * page. Store errors pass through logStoreFailure before the browser gets their text. The setters
 * write plain members without a lock, so they must run before requests are served.
 */
#include "handlers/handlers.h"

#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "auth/auth.h"
#include "common/log.h"
#include "common/version.h"
#include "db/db.h"
#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "store/store.h"
#include "updater/updater.h"

namespace orvex::handlers {
namespace {

// The store's own refusals: a request the rules forbid, not a storage that failed.
bool isRefusal(const Error& e) {
  // Error kinds listed here stay out of the log in logStoreFailure; a kind not listed is logged as
  // a storage failure.
  return e.Is(Error::Kind::Refused) || e.Is(Error::Kind::Duplicate) || e.Is(Error::Kind::NoRows) ||
         e.Is(Error::Kind::NotFound);
}

}  // namespace

// The four collaborators are held by reference and must outlive this object. ShownOnce is only
// forward-declared in the header; make_shared fixes its deleter here, where the type is complete.
Handlers::Handlers(Renderer& renderer, auth::Service& auth, store::Store& store,
                   auth::PasskeyService& passkeys)
    : r_(renderer),
      auth_(auth),
      store_(store),
      passkeys_(passkeys),
      shown_once_(std::make_shared<admin::ShownOnce>()) {}

void Handlers::SetDownloads(std::string updates_dir) { updates_dir_ = std::move(updates_dir); }

// Zero or a negative number falls back to 180 days; 1 is the smallest limit accepted.
void Handlers::SetAgingDays(int days) { aging_days_ = days > 0 ? days : 180; }

PageCtx Handlers::baseCtx(const http::Request& r, std::string title, std::string section) const {
  PageCtx ctx;
  ctx.Title = std::move(title);
  ctx.Section = std::move(section);
  ctx.User = auth::UserFromContext(r);
  // Without a user the token stays empty.
  if (ctx.User != nullptr) ctx.CSRFToken = ctx.User->CSRFToken;
  ctx.Version = kVersion;
  // Only administrators see the hint, so only their pages ask the updater.
  ctx.UpdateAvailable = ctx.User != nullptr && ctx.User->IsAdmin() && updater_ != nullptr &&
                        updater_->UpdateAvailable();
  return ctx;
}

std::optional<FlashMsg> Handlers::flashMsg(const http::Request& r) {
  const http::Values& q = r.Query();
  // An empty value counts as absent, so "?err=&ok=Saved" shows the "ok" text.
  if (std::string err = q.Get("err"); !err.empty()) return FlashMsg{"error", std::move(err)};
  if (std::string ok = q.Get("ok"); !ok.empty()) return FlashMsg{"info", std::move(ok)};
  if (std::string warn = q.Get("warn"); !warn.empty()) return FlashMsg{"warn", std::move(warn)};
  return std::nullopt;
}

namespace {

// The heading of a refusal page.
std::string_view refusalHeading(int status) {
  switch (status) {
    case 400: return "Eingabe nicht möglich";
    case 403: return "Keine Berechtigung";
    case 404: return "Seite nicht gefunden";
    case 405: return "Aktion nicht möglich";
    case 413: return "Datei zu groß";
    case 429: return "Zu viele Versuche";
    default: return "Das hat nicht geklappt";
  }
}

// The path and query of a Referer from this same host ("" for anything else), so "Zurück" can
// never lead away from the program.
std::string sameHostReferer(const http::Request& r) {
  const std::string referer = r.headers.Get("Referer");
  for (std::string_view scheme : {"http://", "https://"}) {
    std::string_view rest = referer;
    if (!rest.starts_with(scheme)) continue;
    rest.remove_prefix(scheme.size());
    if (r.host.empty() || !rest.starts_with(r.host)) return "";
    rest.remove_prefix(r.host.size());
    if (!rest.starts_with('/') || rest.starts_with("//")) return "";
    // Browsers treat a backslash like a slash and drop tabs and line breaks, so either could turn
    // the path into a "//" address.
    for (char c : rest)
      if (static_cast<unsigned char>(c) < 0x21 || c == '\\') return "";
    return std::string(rest);
  }
  return "";
}

}  // namespace

void Handlers::RefusalPage(W& w, R& r, int status, std::string_view text) {
  const domain::User* user = auth::UserFromContext(r);
  if (user == nullptr) {
    LoginData data;
    data.Error = std::string(text);
    return r_.RenderLogin(w, loginData(std::move(data)), status);
  }
  PageCtx ctx = baseCtx(r, std::string(refusalHeading(status)), "");
  const std::string home(FirstNavPage(*user));
  std::string back = sameHostReferer(r);
  // Only a GET is compared: after a refused POST, the same address may be the form's own page and
  // is worth returning to.
  if (r.method == "GET" && back == r.target) back.clear();  // a link to the refused page itself
  r_.Render(w, "refusal", ctx, [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("HEADING", std::string(refusalHeading(status)));
    // The router's own 404 text is fixed; the person reads it in German.
    d.SetValue("TEXT", text == "404 page not found" ? std::string("Diese Seite gibt es nicht.")
                                                   : std::string(text));
    d.SetIntValue("STATUS", status);
    d.SetValue("HOME", home);
    if (!back.empty()) d.AddSectionDictionary("BACK")->SetValue("BACK_HREF", back);
  }, status);
}

void Handlers::logStoreFailure(const http::Request& r, const Error& e) {
  if (isRefusal(e)) return;
  Logf("Speicherfehler bei {} {}: {}", r.method, r.path, e.Message());
}

std::string Handlers::shownText(const http::Request& r, const Error& e) {
  // The test is the error's code, not its kind as in isRefusal: code 0 passes through unlogged,
  // any other is logged and replaced.
  if (e.Code() == 0) return e.Message();
  Logf("Datenbankfehler bei {} {}: {}", r.method, r.path, e.Message());
  return db::UserText(e);
}

void Handlers::storeFailure(W& w, R& r, const Error& e, int status) {
  logStoreFailure(r, e);
  http::Error(w, db::UserText(e), status);
}

void Handlers::storeFailureRedirect(W& w, R& r, std::string_view page, const Error& e) {
  logStoreFailure(r, e);
  // The 303 makes the browser fetch the page with GET, even after a POST.
  http::Redirect(w, r, admin::errRedirect(page, db::UserText(e)), 303);
}

}  // namespace orvex::handlers
