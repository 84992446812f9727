// Dashboard counters (computed in memory from the full vehicle list) and the sales figures
// (aggregated by SQL over the stored UTC sale time).
#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "common/collate.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

namespace {

template <typename Counters>
void count(Counters& c, const domain::Vehicle& v) {
  const auto& s = v.LifecycleStatus;
  if (s == domain::kBestellt) ++c.Bestellt;
  else if (s == domain::kLagernd) ++c.Lagernd;
  else if (s == domain::kVorfuehrer) ++c.Vorfuehrer;
  if (v.Sold) ++c.Verkauft;
  if (v.IsAlarm()) ++c.Alarm;
}

VehicleAggRow aggRow(const std::string& manufacturer, const std::string& name) {
  VehicleAggRow row;
  row.Manufacturer = manufacturer;
  row.Name = name;
  return row;
}

using AggMap = std::unordered_map<std::string, VehicleAggRow>;

// The rows sorted by Manufacturer, then Name, in the German order (common/collate.h).
std::vector<VehicleAggRow> aggMapToSlice(AggMap& rows) {
  std::vector<VehicleAggRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(), [](const VehicleAggRow& a, const VehicleAggRow& b) {
    if (int c = GermanCompare(a.Manufacturer, b.Manufacturer); c != 0) return c < 0;
    return GermanLess(a.Name, b.Name);
  });
  return out;
}

// Reads (period, count) rows: years when `months_of` is absent, otherwise the months of that year.
Result<std::vector<SalesPeriod>> readPeriods(db::Statement& st, std::optional<int> months_of) {
  std::vector<SalesPeriod> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    const int period = static_cast<int>(st.Int(0));
    const int n = static_cast<int>(st.Int(1));
    out.push_back(months_of ? SalesPeriod{*months_of, period, n} : SalesPeriod{period, 0, n});
  }
  return out;
}

}  // namespace

// Reads the same rows as Vehicles with the empty filter, but counts each row as it arrives
// instead of building the whole list first: one record is reused for every row. The rows come
// in the table's order, since the counts do not depend on it and the tables are sorted after.
Result<VehicleDashboardData> Store::VehicleDashboard() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(cache, db::SortCache::On(*lease));  // a page: sorts in memory
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare(std::string(internal::kVehicleSelect)));
  VehicleDashboardData out;
  AggMap by_manufacturer, by_model;
  // The model key is the pair of names, length-prefixed so that a "|" inside a name cannot
  // merge two different models; one buffer is reused for every vehicle.
  std::string key;
  domain::Vehicle v;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    internal::scanVehicleInto(st, v);
    count(out.Summary, v);

    auto mf = by_manufacturer.find(v.Manufacturer);
    if (mf == by_manufacturer.end())
      mf = by_manufacturer.emplace(v.Manufacturer, aggRow({}, v.Manufacturer)).first;
    count(mf->second, v);

    char len[24];
    auto [end, ec] = std::to_chars(len, len + sizeof len, v.Manufacturer.size());
    (void)ec;
    key.assign(len, end);
    key += '|';
    key += v.Manufacturer;
    key += v.Model;
    auto model = by_model.find(key);
    if (model == by_model.end())
      model = by_model
                  .emplace(key, aggRow(v.Manufacturer, v.Model))
                  .first;
    count(model->second, v);
  }
  out.ByManufacturer = aggMapToSlice(by_manufacturer);
  out.ByModel = aggMapToSlice(by_model);
  return out;
}

Result<std::vector<int>> Store::SalesYears() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT DISTINCT CAST(strftime('%Y', sold_at) AS INTEGER) "
                                            "FROM vehicles WHERE sold=1 AND sold_at IS NOT NULL "
                                            "ORDER BY 1 DESC"));
  std::vector<int> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(static_cast<int>(st.Int(0)));
  }
  return out;
}

Result<std::vector<SalesPeriod>> Store::SalesByYear() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT CAST(strftime('%Y', sold_at) AS INTEGER), COUNT(*) "
                                            "FROM vehicles WHERE sold=1 AND sold_at IS NOT NULL "
                                            "GROUP BY 1 ORDER BY 1"));
  return readPeriods(st, std::nullopt);
}

Result<std::vector<SalesPeriod>> Store::SalesByMonth(int year) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT CAST(strftime('%m', sold_at) AS INTEGER), COUNT(*) "
                                            "FROM vehicles WHERE sold=1 AND sold_at IS NOT NULL "
                                            "AND CAST(strftime('%Y', sold_at) AS INTEGER) = ? "
                                            "GROUP BY 1 ORDER BY 1"));
  st.Bind(1, year);
  return readPeriods(st, year);
}

Result<std::vector<domain::Vehicle>> Store::SoldVehiclesList(int year, int month) const {
  std::string sql(internal::kVehicleSelect);
  sql += " WHERE v.sold=1 AND v.sold_at IS NOT NULL";
  if (year > 0) sql += " AND CAST(strftime('%Y', v.sold_at) AS INTEGER)=?";
  if (month > 0) sql += " AND CAST(strftime('%m', v.sold_at) AS INTEGER)=?";
  sql += " ORDER BY v.sold_at DESC";
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare(sql));
  int index = 1;
  if (year > 0) st.Bind(index++, year);
  if (month > 0) st.Bind(index++, month);
  return internal::readVehicles(st);
}

}  // namespace orvex::store
