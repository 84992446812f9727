// The dashboard (counters, traffic light, tables per manufacturer and model) and the reorder
// list of alarm vehicles.
#include <string>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>

#include "auth/auth.h"
#include "domain/domain.h"
#include "handlers/handlers.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

// Serves both the manufacturer and the model table. A zero count is still set as a value but
// leaves its HAS_ section hidden; LAGERND has no such section.
void fillAggRow(ctemplate::TemplateDictionary& d, const store::VehicleAggRow& row) {
  d.SetValue("MANUFACTURER", row.Manufacturer);
  d.SetValue("NAME", row.Name);
  d.SetIntValue("BESTELLT", row.Bestellt);
  d.SetIntValue("LAGERND", row.Lagernd);
  d.SetIntValue("VORFUEHRER", row.Vorfuehrer);
  d.SetIntValue("VERKAUFT", row.Verkauft);
  d.SetIntValue("ALARM", row.Alarm);
  if (row.Bestellt > 0) d.ShowSection("HAS_BESTELLT");
  if (row.Vorfuehrer > 0) d.ShowSection("HAS_VORFUEHRER");
  if (row.Verkauft > 0) d.ShowSection("HAS_VERKAUFT");
  if (row.Alarm > 0) d.ShowSection("HAS_ALARM");
}

}  // namespace

void Handlers::GetHome(W& w, R& r) {
  const domain::User* user = auth::UserFromContext(r);
  // Runs GetDashboard within the same request, so the address stays "/" and no second round trip
  // is needed.
  if (user != nullptr && user->Has(domain::kInventoryRead)) return GetDashboard(w, r);
  // A bare refusal at the address every login lands on would leave the user stranded.
  http::Redirect(w, r, user != nullptr ? FirstNavPage(*user) : "/account", 303);
}

// Both store reads finish before rendering starts, so a failure of either can still answer with a
// 500 instead of a partly filled page.
void Handlers::GetDashboard(W& w, R& r) {
  auto data = store_.VehicleDashboard();
  if (!data) return storeFailure(w, r, data.error(), 500);
  auto aging = store_.LongStandingCount(aging_days_);
  if (!aging) return storeFailure(w, r, aging.error(), 500);
  PageCtx ctx = baseCtx(r, "Dashboard", "dashboard");
  r_.Render(w, "dashboard", ctx, [&](ctemplate::TemplateDictionary& d) {
    const store::VehicleSummary& s = data->Summary;
    d.SetIntValue("SUM_BESTELLT", s.Bestellt);
    d.SetIntValue("SUM_LAGERND", s.Lagernd);
    d.SetIntValue("SUM_VORFUEHRER", s.Vorfuehrer);
    d.SetIntValue("SUM_VERKAUFT", s.Verkauft);
    d.SetIntValue("SUM_ALARM", s.Alarm);
    d.SetIntValue("SUM_AGING", *aging);
    // LongStandingCount was given the same aging_days_, so the limit on the page matches the one
    // used for SUM_AGING.
    d.SetIntValue("AGING_DAYS", aging_days_);
    // The sums are set above even when zero; only these sections depend on them. With Bestellt 3
    // and Alarm 0, ON_BESTELLT is shown and ON_ALARM stays hidden.
    if (s.Bestellt > 0) d.ShowSection("ON_BESTELLT");
    if (s.Lagernd > 0) d.ShowSection("ON_LAGERND");
    if (s.Vorfuehrer > 0) d.ShowSection("ON_VORFUEHRER");
    if (s.Verkauft > 0) d.ShowSection("ON_VERKAUFT");
    if (s.Alarm > 0) d.ShowSection("ON_ALARM");
    for (const auto& row : data->ByManufacturer)
      fillAggRow(*d.AddSectionDictionary("BY_MANUFACTURER"), row);
    for (const auto& row : data->ByModel) fillAggRow(*d.AddSectionDictionary("BY_MODEL"), row);
    if (data->ByManufacturer.empty()) d.ShowSection("NO_BY_MANUFACTURER");
    if (data->ByModel.empty()) d.ShowSection("NO_BY_MODEL");
  });
}

void Handlers::GetReorder(W& w, R& r) {
  store::VehicleFilter filter;
  filter.AlarmOnly = true;
  auto vehicles = store_.Vehicles(filter);
  if (!vehicles) return storeFailure(w, r, vehicles.error(), 500);
  PageCtx ctx = baseCtx(r, "Nachbestellbedarf", "reorder");
  ctx.Flash = flashMsg(r);
  // Asked once before the loop, because the right belongs to the request and not to a vehicle; it
  // decides both CAN_WRITE and the section shown in each row.
  const bool writer = stock::canWrite(r);
  r_.Render(w, "reorder", ctx, [&](ctemplate::TemplateDictionary& d) {
    if (vehicles->empty()) {
      d.ShowSection("NO_VEHICLES");
      // Leaves only the fill callback; the page is still rendered, with NO_VEHICLES and without a
      // table.
      return;
    }
    auto* table = d.AddSectionDictionary("HAS_VEHICLES");
    if (writer) table->ShowSection("CAN_WRITE");
    for (const auto& v : *vehicles) {
      // Added to the table's dictionary, not to the page's, so the rows repeat inside
      // HAS_VEHICLES.
      auto* row = table->AddSectionDictionary("VEHICLE");
      stock::fillVehicleRow(*row, v);
      // Writers order it from the row (the status "bestellt", as the form would set it);
      // readers open its protocol.
      row->ShowSection(writer ? "ROW_WRITE" : "ROW_READ");
    }
  });
}

}  // namespace orvex::handlers
