// The administrators' system update page: versions, the last check, the check and install
// posts, and the status JSON that the page script polls during an installation.
#include <chrono>

#include <fmt/format.h>

#include "auth/auth.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "store/store.h"
#include "updater/updater.h"

namespace orvex::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstVisitCheckLimit = 10s;
constexpr auto kRequestedCheckLimit = 30s;
constexpr std::string_view kUpdatePage = "/admin/update";

// An error for the "err" query parameter. A manifest's values are quoted in its refusals, and a
// 60 KiB version text would give an address no browser sends back; the page shows the full text
// through the status anyway.
std::string errTo(std::string_view message) {
  constexpr std::size_t kMaxBytes = 1000;
  std::string text(message.substr(0, kMaxBytes));
  if (message.size() > kMaxBytes) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    text += " …";
  }
  return admin::errRedirect(kUpdatePage, text);
}

bool busy(const updater::UpdateStatus& s) { return s.State == "downloading" || s.State == "installing"; }

void section(ctemplate::TemplateDictionary& d, const char* name, const std::string& text) {
  if (text.empty()) return;
  d.AddSectionDictionary(name)->SetValue("TEXT", text);
}

void fillUpdatePage(ctemplate::TemplateDictionary& d, bool enabled, const updater::UpdateStatus& s,
                    bool flash_error) {
  if (!enabled) {
    d.ShowSection("DISABLED");
    return;
  }
  auto* e = d.AddSectionDictionary("ENABLED");
  e->SetValue("CURRENT", s.Current);
  if (s.Available) e->ShowSection("AVAILABLE");
  e->SetValue("LATEST_VERSION", s.Latest ? s.Latest->Version : "–");
  if (s.Latest) e->AddSectionDictionary("LATEST")->SetValue("PUBLISHED", rfcTime(s.Latest->Published));
  e->SetValue("CHECKED_AT",
              s.CheckedAt ? berlinTime(std::chrono::floor<std::chrono::seconds>(*s.CheckedAt)) : "noch nie");
  // The card says whether that last check worked.
  if (s.CheckedAt && !s.CheckError.empty()) e->ShowSection("CHECK_FAILED");
  section(*e, "LAST_RESULT", s.LastResult);
  section(*e, "LAST_ERROR", s.LastError);
  // One message: the answer to the administrator's own check (the flash) says it already; an
  // installation that never reached its update server is told calmly, not as an error.
  if (!flash_error && !s.CheckError.empty()) {
    if (s.Reached) section(*e, "CHECK_ERROR", s.CheckError);
    else section(*e, "NOT_YET", s.CheckError);
  }
  e->SetValue("STATE", s.State);
  e->SetValue("TARGET", s.Target);
  e->SetIntValue("PROGRESS", s.Progress);
  e->SetValue("MESSAGE", s.Message);
  if (!busy(s)) e->ShowSection("PROGRESS_HIDDEN");
  if (s.Available && s.Latest) {
    auto* offer = e->AddSectionDictionary("OFFER");
    offer->SetValue("NEW_VERSION", s.Latest->Version);
    section(*offer, "NOTES", s.Latest->Notes);
    if (s.CanInstall) {
      if (!busy(s)) offer->ShowSection("INSTALL");
    } else {
      section(*offer, "CANNOT", s.CannotInstall);
    }
  } else if (!s.CanInstall) {
    section(*e, "CANNOT_ALONE", s.CannotInstall);
  }
}

}  // namespace

void Handlers::SetUpdater(updater::Updater* u) { updater_ = u; }

void Handlers::GetUpdate(W& w, R& r) {
  // The first visit after the start asks the update server; its outcome shows in the status
  // (CheckError), not as a message. It comes before the page context, so the frame's hint
  // already knows the result.
  if (updater_ != nullptr && !updater_->CheckedOnce()) (void)updater_->Check({}, kFirstVisitCheckLimit);
  PageCtx ctx = baseCtx(r, "System-Update", "update");
  ctx.Flash = flashMsg(r);
  updater::UpdateStatus s;
  if (updater_ != nullptr) s = updater_->Status();
  r_.Render(w, "admin_update", ctx,
            [&](ctemplate::TemplateDictionary& d) {
              fillUpdatePage(d, updater_ != nullptr, s, ctx.Flash && ctx.Flash->Kind == "error");
            });
}

void Handlers::GetUpdateStatus(W& w, R&) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (updater_ == nullptr) {
    w.Write("{\"state\":\"disabled\"}\n");
    return;
  }
  w.Write(updater::StatusToJSON(updater_->Status()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
}

void Handlers::PostUpdateCheck(W& w, R& r) {
  if (updater_ == nullptr) return http::Redirect(w, r, std::string(kUpdatePage), 303);
  if (auto c = updater_->Check({}, kRequestedCheckLimit); !c)
    return http::Redirect(w, r, errTo(shownText(r, c.error())), 303);
  const updater::UpdateStatus s = updater_->Status();
  const std::string message = s.Available && s.Latest ? "Version " + s.Latest->Version + " ist verfügbar."
                                                      : "ORVEX ist auf dem neuesten Stand.";
  http::Redirect(w, r, std::string(kUpdatePage) + "?ok=" + http::QueryEscape(message), 303);
}

void Handlers::PostUpdateInstall(W& w, R& r) {
  if (updater_ == nullptr) return http::Redirect(w, r, std::string(kUpdatePage), 303);
  // A fresh, verified manifest for every installation.
  if (auto c = updater_->Check({}, kRequestedCheckLimit); !c)
    return http::Redirect(w, r, errTo(shownText(r, c.error())), 303);
  const std::int64_t user = actingUserID(r);
  if (auto i = updater_->Install(user); !i)
    return http::Redirect(w, r, errTo(shownText(r, i.error())), 303);
  (void)store_.LogAudit(user, auth::kAuditUpdateRequested, "system", 0);
  http::Redirect(w, r, std::string(kUpdatePage), 303);
}

}  // namespace orvex::handlers
