#include "handlers/handlers.h"

#include "auth/auth.h"
#include "common/log.h"
#include "common/version.h"
#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "store/store.h"
#include "updater/updater.h"

namespace orvex::handlers {
namespace {

// The store's own refusals: a request the rules forbid, not a storage that failed.
bool isRefusal(const Error& e) {
  return e.Is(Error::Kind::Refused) || e.Is(Error::Kind::Duplicate) || e.Is(Error::Kind::NoRows) ||
         e.Is(Error::Kind::NotFound);
}

}  // namespace

Handlers::Handlers(Renderer& renderer, auth::Service& auth, store::Store& store,
                   auth::PasskeyService& passkeys)
    : r_(renderer), auth_(auth), store_(store), passkeys_(passkeys) {}

void Handlers::SetDownloads(std::string updates_dir) { updates_dir_ = std::move(updates_dir); }

void Handlers::SetAgingDays(int days) { aging_days_ = days > 0 ? days : 180; }

PageCtx Handlers::baseCtx(const http::Request& r, std::string title, std::string section) const {
  PageCtx ctx;
  ctx.Title = std::move(title);
  ctx.Section = std::move(section);
  ctx.User = auth::UserFromContext(r);
  if (ctx.User != nullptr) ctx.CSRFToken = ctx.User->CSRFToken;
  ctx.Version = kVersion;
  // Only administrators see the hint, so only their pages ask the updater.
  ctx.UpdateAvailable = ctx.User != nullptr && ctx.User->IsAdmin() && updater_ != nullptr &&
                        updater_->UpdateAvailable();
  return ctx;
}

std::optional<FlashMsg> Handlers::flashMsg(const http::Request& r) {
  const http::Values& q = r.Query();
  if (std::string err = q.Get("err"); !err.empty()) return FlashMsg{"error", std::move(err)};
  if (std::string ok = q.Get("ok"); !ok.empty()) return FlashMsg{"info", std::move(ok)};
  if (std::string warn = q.Get("warn"); !warn.empty()) return FlashMsg{"warn", std::move(warn)};
  return std::nullopt;
}

void Handlers::logStoreFailure(const http::Request& r, const Error& e) {
  if (isRefusal(e)) return;
  Logf("Speicherfehler bei {} {}: {}", r.method, r.path, e.Message());
}

void Handlers::storeFailure(W& w, R& r, const Error& e, int status) {
  logStoreFailure(r, e);
  http::Error(w, e.Message(), status);
}

void Handlers::storeFailureRedirect(W& w, R& r, std::string_view page, const Error& e) {
  logStoreFailure(r, e);
  http::Redirect(w, r, admin::errRedirect(page, e.Message()), 303);
}

}  // namespace orvex::handlers
