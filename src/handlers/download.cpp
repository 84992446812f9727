// The setup download of an installation that hands out its release: "/download" and the
// login page's download box.
#include <fmt/format.h>

#include "handlers/handlers.h"
#include "updater/updater.h"

namespace orvex::handlers {
namespace {

// "12,3 MB": mebibytes with one decimal, a decimal comma and a no-break space.
std::string downloadSize(std::int64_t bytes) {
  std::string text = fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
  if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text + "\u00a0MB";
}

}  // namespace

void Handlers::SetReleaseKey(std::string key) { release_key_ = std::move(key); }

std::optional<updater::Manifest> Handlers::latestRelease() const {
  if (updates_dir_.empty()) return std::nullopt;
  auto m = updater::LatestRelease(updates_dir_, release_key_.empty() ? updater::PublicKey() : release_key_);
  if (!m) return std::nullopt;
  return *m;
}

LoginData Handlers::loginData(LoginData data) const {
  if (auto m = latestRelease()) data.Download = LoginDownload{m->Version, downloadSize(m->Size)};
  return data;
}

void Handlers::GetDownload(W& w, R& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (auto m = latestRelease()) {
    // The file-name rule of a verified manifest makes the name safe in a URL as it stands.
    http::Redirect(w, r, "/updates/windows/" + m->File, 302);
    return;
  }
  http::Error(w, "Zurzeit ist kein Download verfügbar.", 404);
}

}  // namespace orvex::handlers
