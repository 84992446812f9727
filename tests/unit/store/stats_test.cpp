/*
 * Checks the figures the Store derives from vehicles: the dashboard counters with their rows per
 * manufacturer and model, and the sales lists by year and month. Vehicles are added through the
 * fixture, and sale times are then overwritten by SQL so that the stored text is exactly the one
 * under test. Results are turned into short strings, so one comparison covers both values and
 * order.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvex::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreTest;

// Works for the summary and for the rows, as both carry the same five counters; the order is
// Bestellt, Lagernd, Vorfuehrer, Verkauft, Alarm.
std::string counters(const auto& r) {
  return std::to_string(r.Bestellt) + " " + std::to_string(r.Lagernd) + " " +
         std::to_string(r.Vorfuehrer) + " " + std::to_string(r.Verkauft) + " " +
         std::to_string(r.Alarm);
}

TEST_F(StoreTest, DashboardCountsAndRows) {
  const auto mf = addManufacturer("Dash");
  const auto m = addModel(mf, "D1");
  // These three vehicles give "1 1 0 2 1": one bestellt, one lagernd, no Vorfuehrer, two sold and
  // one alarm. The sold lagernd vehicle counts under both Lagernd and Verkauft.
  addVehicle(m, 1, "lagernd", true);
  addVehicle(m, 1, "bestellt");
  addVehicle(m, 2, "nicht_vorhanden", true);
  // A manufacturer whose only vehicle counts nowhere still gets a row of zeros.
  addVehicle(addModel(2, "quiet"), 1, "nicht_vorhanden");

  auto d = store().VehicleDashboard();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(counters(d->Summary), "1 1 0 2 1");
  // Seeded manufacturers without any vehicle get no row, so only Dash and Voge appear.
  ASSERT_EQ(d->ByManufacturer.size(), 2u);
  EXPECT_EQ(d->ByManufacturer[0].Name, "Dash");
  // In manufacturer rows the name is in Name and Manufacturer stays empty; model rows fill both.
  EXPECT_EQ(d->ByManufacturer[0].Manufacturer, "");
  EXPECT_EQ(counters(d->ByManufacturer[0]), "1 1 0 2 1");
  EXPECT_EQ(d->ByManufacturer[1].Name, "Voge");
  EXPECT_EQ(counters(d->ByManufacturer[1]), "0 0 0 0 0");
  ASSERT_EQ(d->ByModel.size(), 2u);
  EXPECT_EQ(d->ByModel[0].Manufacturer, "Dash");
  EXPECT_EQ(d->ByModel[0].Name, "D1");
  EXPECT_EQ(counters(d->ByModel[0]), "1 1 0 2 1");
  EXPECT_EQ(d->ByModel[1].Manufacturer, "Voge");
  EXPECT_EQ(d->ByModel[1].Name, "quiet");
}

TEST_F(StoreTest, DashboardRowsInGermanOrder) {
  const auto a = addManufacturer("Ärger"), z = addManufacturer("Zulu"), s = addManufacturer("alpha");
  for (auto [mf, model] : {std::pair{a, "x"}, {z, "b"}, {z, "B"}, {z, "Ü"}, {s, "x"}, {z, "a|b"}})
    addVehicle(addModel(mf, model), 1);
  // "|" inside a name must not merge two models: manufacturer "Zulu|a" model "b" vs "Zulu" / "a|b".
  addVehicle(addModel(addManufacturer("Zulu|a"), "b"), 1);

  auto d = store().VehicleDashboard();
  ASSERT_TRUE(d) << d.error().Message();
  std::vector<std::string> mfs, models;
  for (const auto& r : d->ByManufacturer) mfs.push_back(r.Name);
  for (const auto& r : d->ByModel) models.push_back(r.Manufacturer + "/" + r.Name);
  EXPECT_THAT(mfs, ElementsAre("alpha", "Ärger", "Zulu", "Zulu|a"));
  // Rows are grouped by manufacturer first. "B" precedes "b" although it was created later, and Ü
  // sorts after both. Joined with "|", the pairs Zulu / a|b and Zulu|a / b would both read
  // "Zulu|a|b", yet they must stay two rows.
  EXPECT_THAT(models, ElementsAre("alpha/x", "Ärger/x", "Zulu/a|b", "Zulu/B", "Zulu/b", "Zulu/Ü", "Zulu|a/b"));
}

// Periods are those of the stored UTC text, not of the Berlin calendar.
TEST_F(StoreTest, SalesPeriodsAreUTC) {
  const auto m = addModel(1, "S");
  struct Sale {
    const char* sold_at;  // as stored
    bool sold;
  };
  const Sale sales[] = {
      {"2024-12-31 22:30:00", true},   // 23:30 Berlin, 31 Dec
      {"2024-12-31 23:30:00", true},   // 00:30 Berlin, 1 Jan 2025: still 2024 and December
      {"2024-03-10T08:00:00Z", true},  // other accepted form
      {"2023-03-01T12:00:00", true},
      {"2025-01-15 10:00:00", false},  // not sold: ignored
  };
  for (const auto& s : sales) {
    // Created as sold first; the update then sets the final flag and the raw time text.
    const auto id = addVehicle(m, 1, "lagernd", true);
    sql("UPDATE vehicles SET sold_at = ?, sold = ? WHERE id = ?",
        {s.sold_at, s.sold ? "1" : "0", std::to_string(id)});
  }
  addVehicle(m, 1, "lagernd", true);
  sql("UPDATE vehicles SET sold_at = NULL WHERE id = (SELECT MAX(id) FROM vehicles)");  // sold, no time

  EXPECT_THAT(*store().SalesYears(), ElementsAre(2024, 2023));
  std::vector<std::string> years, months;
  auto by_year = store().SalesByYear();
  auto by_month = store().SalesByMonth(2024);
  ASSERT_TRUE(by_year && by_month);
  for (const auto& p : *by_year) years.push_back(fmt::format("{}-{}:{}", p.Year, p.Month, p.Count));
  for (const auto& p : *by_month)
    months.push_back(fmt::format("{}-{}:{}", p.Year, p.Month, p.Count));
  // Month is 0 in yearly figures. Years ascend here, while SalesYears above lists the newest
  // first.
  EXPECT_THAT(years, ElementsAre("2023-0:1", "2024-0:3"));
  // Months without sales are left out. December has 2 because 23:30 UTC still belongs to it.
  EXPECT_THAT(months, ElementsAre("2024-3:1", "2024-12:2"));
  EXPECT_THAT(*store().SalesByMonth(2019), IsEmpty());
  // Four dated sales plus the one without a time make 5; the undated sale is missing only from the
  // period lists.
  EXPECT_EQ(store().VehicleDashboard()->Summary.Verkauft, 5);

  struct Case {
    int year, month;
    std::vector<std::string> want;  // sold_at texts, newest text first
  };
  // Zero leaves that part of the period open: {0, 3} finds March of 2024 and of 2023. January 2025
  // is empty because its only vehicle is not sold.
  const Case cases[] = {
      {0, 0, {"2024-12-31 23:30:00", "2024-12-31 22:30:00", "2024-03-10T08:00:00Z", "2023-03-01T12:00:00"}},
      {2024, 0, {"2024-12-31 23:30:00", "2024-12-31 22:30:00", "2024-03-10T08:00:00Z"}},
      {2024, 12, {"2024-12-31 23:30:00", "2024-12-31 22:30:00"}},
      {0, 3, {"2024-03-10T08:00:00Z", "2023-03-01T12:00:00"}},
      {2025, 1, {}},
  };
  for (const auto& c : cases) {
    auto list = store().SoldVehiclesList(c.year, c.month);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> got;
    for (const auto& v : *list) got.push_back(*soldAtText(v.ID));
    EXPECT_EQ(got, c.want) << c.year << "/" << c.month;
  }
}

TEST_F(StoreTest, NoSalesGivesEmptyLists) {
  addVehicle(addModel(1, "E"), 1, "lagernd");
  EXPECT_THAT(*store().SalesYears(), IsEmpty());
  EXPECT_THAT(*store().SalesByYear(), IsEmpty());
  EXPECT_THAT(*store().SoldVehiclesList(0, 0), IsEmpty());
}

}  // namespace
}  // namespace orvex::store
