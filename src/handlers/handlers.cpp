#include "handlers/handlers.h"

#include "auth/auth.h"
#include "common/version.h"
#include "domain/domain.h"
#include "store/store.h"

namespace orvex::handlers {

Handlers::Handlers(Renderer& renderer, auth::Service& auth, store::Store& store)
    : r_(renderer), auth_(auth), store_(store) {}

void Handlers::SetDownloads(std::string updates_dir) { updates_dir_ = std::move(updates_dir); }

PageCtx Handlers::baseCtx(const http::Request& r, std::string title, std::string section) const {
  PageCtx ctx;
  ctx.Title = std::move(title);
  ctx.Section = std::move(section);
  ctx.User = auth::UserFromContext(r);
  if (ctx.User != nullptr) ctx.CSRFToken = ctx.User->CSRFToken;
  ctx.Version = kVersion;
  // No updater is attached in this build, so there is never an update to announce.
  ctx.UpdateAvailable = false;
  return ctx;
}

std::optional<FlashMsg> Handlers::flashMsg(const http::Request& r) {
  const http::Values& q = r.Query();
  if (std::string err = q.Get("err"); !err.empty()) return FlashMsg{"error", std::move(err)};
  if (std::string ok = q.Get("ok"); !ok.empty()) return FlashMsg{"info", std::move(ok)};
  return std::nullopt;
}

}  // namespace orvex::handlers
