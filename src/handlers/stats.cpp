// The sales statistics: sales over all time, per year or per month, a bar chart drawn in the
// browser and the list of the period's sold vehicles.
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>
#include <nlohmann/json.hpp>

#include "common/timeutil.h"
#include "handlers/handlers.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

int queryInt(const http::Values& q, std::string_view key) {
  std::int64_t v = parseID(q.Get(key));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

}  // namespace

void Handlers::GetSalesStats(W& w, R& r) {
  const http::Values& q = r.Query();
  std::string scope = q.Get("scope");
  if (scope.empty()) scope = "gesamt";
  int year = queryInt(q, "year");
  int month = queryInt(q, "month");

  // Every read below may fail without failing the page: the affected part stays empty.
  std::vector<int> years;
  if (auto y = store_.SalesYears()) years = std::move(*y);
  // The shop runs in Berlin, so its local year and month are the Berlin ones.
  const auto today = ToBerlin(Now());
  if (year == 0 && !years.empty() && scope != "gesamt") year = years.front();
  // Without any sale there is no year to pick; the current one is the year the page is about
  // (and the drop-down offers it), never a year 0.
  if (years.empty()) {
    if (year == 0 && scope != "gesamt") year = today.year;
    years.push_back(year != 0 ? year : today.year);
  }
  if (month == 0 && scope == "month") month = today.month;

  nlohmann::ordered_json labels = nlohmann::ordered_json::array();
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  if (scope == "year") {
    // Twelve bars, months without sales at 0; a failed read draws none rather than a year of
    // zeros that would pass for "nothing sold".
    if (auto periods = store_.SalesByMonth(year)) {
      std::array<int, 12> counts{};
      for (const auto& p : *periods)
        if (p.Month >= 1 && p.Month <= 12) counts[p.Month - 1] = p.Count;
      for (int m = 0; m < 12; ++m) {
        labels.push_back(std::string(kShortMonths[m]));
        values.push_back(counts[m]);
      }
    }
  } else if (scope != "month") {
    if (auto periods = store_.SalesByYear()) {
      for (const auto& p : *periods) {
        labels.push_back(std::to_string(p.Year));
        values.push_back(p.Count);
      }
    }
  }

  int list_year = scope == "gesamt" ? 0 : year;
  int list_month = (scope == "gesamt" || scope == "year") ? 0 : month;
  std::vector<domain::Vehicle> sold;
  if (auto list = store_.SoldVehiclesList(list_year, list_month)) sold = std::move(*list);
  const bool has_chart = scope != "month" && !labels.empty();

  PageCtx ctx = baseCtx(r, "Verkaufsstatistik", "stats");
  r_.Render(w, "sales_stats", ctx, [&](ctemplate::TemplateDictionary& d) {
    if (scope == "gesamt") d.ShowSection("SCOPE_GESAMT");
    if (scope == "year") d.ShowSection("SCOPE_YEAR");
    if (scope == "month") d.ShowSection("SCOPE_MONTH");
    if (scope == "gesamt") d.ShowSection("HIDE_YEAR");
    if (scope != "month") d.ShowSection("HIDE_MONTH");
    for (int y : years) {
      auto* opt = d.AddSectionDictionary("YEAR_OPTION");
      opt->SetIntValue("YEAR", y);
      if (y == year) opt->ShowSection("SELECTED");
    }
    // The month drop-down is submitted even while hidden, so without a month it holds the
    // current one: switching to "Nach Monat" then opens this month, not January.
    const int shown_month = month != 0 ? month : today.month;
    for (int m = 1; m <= 12; ++m) {
      auto* opt = d.AddSectionDictionary("MONTH_OPTION");
      opt->SetIntValue("MONTH", m);
      opt->SetValue("NAME", monthName(m));
      if (m == shown_month) opt->ShowSection("SELECTED");
    }
    d.SetIntValue("TOTAL", static_cast<long>(sold.size()));
    d.SetIntValue("YEAR", year);
    d.SetValue("MONTH_NAME", monthName(month));
    if (scope == "year") d.ShowSection("SUMMARY_YEAR");
    if (scope == "month") d.ShowSection("SUMMARY_MONTH");
    if (has_chart) {
      auto* chart = d.AddSectionDictionary("HAS_CHART");
      chart->SetValue("CHART_LABELS", stock::htmlSafeJSON(stock::dumpJSON(labels)));
      chart->SetValue("CHART_VALUES", stock::htmlSafeJSON(stock::dumpJSON(values)));
    }
    for (const auto& v : sold) {
      auto* row = d.AddSectionDictionary("SALE");
      row->SetValue("ID", std::to_string(v.ID));
      row->SetValue("MANUFACTURER", v.Manufacturer);
      row->SetValue("MODEL", v.Model);
      row->SetValue("COLOR", v.Color);
      if (v.SoldAt) {
        row->ShowSection("HAS_TIME");
        row->SetValue("SOLD_AT", berlinTime(v.SoldAt));
      } else {
        row->ShowSection("NO_TIME");
      }
    }
    if (sold.empty()) d.ShowSection("NO_SALES");
  });
}

}  // namespace orvex::handlers
