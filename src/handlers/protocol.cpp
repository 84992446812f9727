// The protocol page: a vehicle's change log as a timeline.
#include <string>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>

#include "domain/domain.h"
#include "handlers/handlers.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

// Turns a vehicle's audit log into the timeline shown on its protocol page. The handler loads the
// vehicle and then its log, and either failing ends the request with an error reply. The log
// becomes a list of display steps with finished German texts and CSS classes, in log order. A fill
// callback then copies the vehicle's data and those steps into the template dictionary, so the
// template only decides on markup.
struct ProtocolStep {
  std::string Title;
  std::string Detail;
  std::string TimeStr;
  std::string Username;
  std::string DotClass;
  bool IsLast = false;
};

// Any status other than the three compared here falls back to grey, so a new status needs its own
// line to get a colour.
std::string lifecycleDot(std::string_view value) {
  if (value == domain::kBestellt) return "proto-dot-rot";
  if (value == domain::kLagernd) return "proto-dot-schwarz";
  if (value == domain::kVorfuehrer) return "proto-dot-blau";
  return "proto-dot-grau";
}

std::string label(std::string_view value) {
  return std::string(domain::LifecycleStatus(value).Label());
}

std::vector<ProtocolStep> buildProtocolSteps(const std::vector<domain::AuditEntry>& log) {
  std::vector<ProtocolStep> steps;
  steps.reserve(log.size());
  for (const auto& e : log) {
    ProtocolStep s;
    s.TimeStr = berlinFmt(e.ChangedAt);
    s.Username = e.Username;
    // Grey is the default that a branch may override; an action matching no branch keeps it and
    // has an empty title.
    s.DotClass = "proto-dot-grau";
    if (e.Action == "create") {
      s.Title = "Fahrzeug angelegt";
      s.DotClass = "proto-dot-green";
    } else if (e.Action == "lifecycle") {
      s.Title = "Status: " + label(e.NewValue);
      // Without an old value there is no transition to show, so Detail stays empty and the page
      // omits that part.
      if (!e.OldValue.empty()) s.Detail = label(e.OldValue) + " → " + label(e.NewValue);
      s.DotClass = lifecycleDot(e.NewValue);
    } else if (e.Action == "sold") {
      if (e.NewValue == "1") {
        s.Title = "Als verkauft markiert";
        s.DotClass = "proto-dot-gelb";
      } else {
        s.Title = "Verkauf rückgängig gemacht";
      }
    } else if (e.Action == "notes") {
      s.Title = "Notizen geändert";
    } else if (e.Action == "vin") {
      // From "" to "A" gives "FIN eingetragen: A" without detail; from "A" to "" gives "FIN
      // entfernt" with detail "A → –".
      if (e.NewValue.empty())
        s.Title = "FIN entfernt";
      else if (e.OldValue.empty())
        s.Title = "FIN eingetragen: " + e.NewValue;
      else
        s.Title = "FIN geändert: " + e.NewValue;
      if (!e.OldValue.empty()) s.Detail = e.OldValue + " → " + (e.NewValue.empty() ? "–" : e.NewValue);
    }
    steps.push_back(std::move(s));
  }
  // Set after the loop, when the final step is known; the check is needed because back() on an
  // empty vector is undefined.
  if (!steps.empty()) steps.back().IsLast = true;
  return steps;
}

}  // namespace

void Handlers::GetVehicleProtocol(W& w, R& r) {
  std::int64_t id = pathID(r);
  auto vehicle = store_.VehicleByID(id);
  if (!vehicle) return http::Error(w, "404 page not found", 404);
  auto log = store_.VehicleAuditLog(id);
  if (!log) return storeFailure(w, r, log.error(), 500);
  std::vector<ProtocolStep> steps = buildProtocolSteps(*log);
  std::string back = stock::backParam(r);

  PageCtx ctx = baseCtx(r, "Protokoll #" + std::to_string(id) +
                              (vehicle->VIN.empty() ? std::string() : " · FIN " + vehicle->VIN),
                       "vehicles");
  // Capturing by reference works because Render runs the callback before it returns, while these
  // locals still exist.
  r_.Render(w, "vehicle_protocol", ctx, [&](ctemplate::TemplateDictionary& d) {
    const domain::Vehicle& v = *vehicle;
    d.SetValue("VEHICLE_ID", std::to_string(v.ID));
    d.SetValue("BACK", back);
    d.SetValue("MANUFACTURER", v.Manufacturer);
    d.SetValue("MODEL", v.Model);
    d.SetValue("COLOR", v.Color);
    d.SetValue("LABEL", std::string(v.LifecycleStatus.Label()));
    d.SetValue("COLOR_WORD", std::string(v.LifecycleStatus.Color()));
    if (!v.VIN.empty()) {
      d.ShowSection("HAS_VIN");
      d.SetValue("VIN", v.VIN);
    }
    // Tests for presence, not for zero: a value of 0 shows "0 Standtage", and only 1 takes the
    // singular.
    if (v.StandDays) {
      d.ShowSection("HAS_STANDTAGE");
      d.SetValue("STANDTAGE_TEXT", *v.StandDays == 1 ? std::string("1 Standtag")
                                                    : std::to_string(*v.StandDays) + " Standtage");
    }
    if (v.Sold) {
      d.ShowSection("IS_SOLD");
      if (v.SoldAt) {
        d.ShowSection("HAS_SOLD_AT");
        d.SetValue("SOLD_AT", berlinTime(v.SoldAt));
      }
    }
    if (steps.empty()) {
      d.ShowSection("NO_STEPS");
      // Leaves only the callback; Render still expands and sends the page.
      return;
    }
    auto* list = d.AddSectionDictionary("HAS_STEPS");
    for (const auto& s : steps) {
      auto* sd = list->AddSectionDictionary("STEP");
      sd->SetValue("TITLE", s.Title);
      sd->SetValue("DETAIL", s.Detail);
      sd->SetValue("TIME_STR", s.TimeStr);
      sd->SetValue("USERNAME", s.Username);
      sd->SetValue("DOT_CLASS", s.DotClass);
      if (!s.Detail.empty()) sd->ShowSection("HAS_DETAIL");
      // With three steps, the first two get this section.
      if (!s.IsLast) sd->ShowSection("NOT_LAST");
    }
  });
}

}  // namespace orvex::handlers
