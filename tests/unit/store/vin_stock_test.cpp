// FIN, days in stock and the search of the vehicle list: the stored FIN and its change-log
// rows, the first-in-stock time that the migration takes from an existing change log and the
// writers keep up afterwards, and the search and days filters of VehicleFilter.
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/migrate_internal.h"
#include "fixture.h"

namespace orvex::store {
namespace {

using ::testing::ElementsAre;
using testing::StoreTest;

class VinStockTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mf_ = addManufacturer("Moto");
    model_ = addModel(mf_, "Roller");
    color_ = addColor("Rosa");
  }

  std::vector<std::int64_t> ids(const VehicleFilter& f) {
    auto list = store().Vehicles(f);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::int64_t> out;
    if (list)
      for (const auto& v : *list) out.push_back(v.ID);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<int> days(std::int64_t id) {
    auto v = store().VehicleByID(id);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? v->StandDays : std::nullopt;
  }
  domain::Vehicle vehicle(std::string vin, std::string_view status = "bestellt") {
    domain::Vehicle v;
    v.ModelID = model_;
    v.ColorID = color_;
    v.LifecycleStatus = status;
    v.VIN = std::move(vin);
    return v;
  }

  std::int64_t mf_ = 0, model_ = 0, color_ = 0;
};

// A database of the six earlier scripts with a scripted change log: the migration sets each
// vehicle's first time in stock, and the store counts the days from there.
TEST_F(VinStockTest, DaysInStockFromAScriptedChangeLog) {
  const std::string path = (dir_ / "old.db").string();
  auto opened = db::Open(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  db::DB old = *opened;
  std::vector<EmbeddedFile> before;
  for (const EmbeddedFile& f : db::MigrationFiles())
    if (std::string_view(f.name) < "0007") before.push_back(f);
  ASSERT_TRUE(db::migrateFiles(old, before));
  {
    auto lease = old->Borrow();
    ASSERT_TRUE(lease);
    // Times lie half a day off a day boundary, so the count cannot tip over while the test runs.
    auto ago = [](int days) { return "datetime('now', '-" + std::to_string(days) + " days', '-12 hours')"; };
    auto vehicle = [&](int id, std::string_view status, int sold, std::string sold_at, std::string created) {
      return "INSERT INTO vehicles (id, model_id, color_id, lifecycle_status, sold, sold_at, created_at) "
             "VALUES (" + std::to_string(id) + ", 1, 1, '" + std::string(status) + "', " +
             std::to_string(sold) + ", " + sold_at + ", " + created + ");";
    };
    auto step = [&](int id, std::string_view from, std::string_view to, std::string when) {
      return "INSERT INTO vehicle_audit_log (vehicle_id, action, field, old_value, new_value, changed_at) "
             "VALUES (" + std::to_string(id) + ", 'lifecycle', 'lifecycle_status', '" + std::string(from) +
             "', '" + std::string(to) + "', " + when + ");";
    };
    std::string script = "INSERT INTO models (id, manufacturer_id, name) VALUES (1, 1, 'Alt');";
    // 1: created in stock 200 days ago.
    script += vehicle(1, "lagernd", 0, "NULL", ago(200)) + step(1, "nicht_vorhanden", "lagernd", ago(200));
    // 2: ordered 300 days ago, in stock for 100.
    script += vehicle(2, "lagernd", 0, "NULL", ago(300)) + step(2, "nicht_vorhanden", "bestellt", ago(300)) +
              step(2, "bestellt", "lagernd", ago(100));
    // 3: in stock 50 days ago, sold 20 days ago: 30 days, and it no longer stands.
    script += vehicle(3, "lagernd", 1, ago(20), ago(60)) + step(3, "nicht_vorhanden", "lagernd", ago(50));
    // 4: a demonstrator 400 days ago, gone, in stock again 10 days ago: counts from the first time.
    script += vehicle(4, "lagernd", 0, "NULL", ago(420)) + step(4, "nicht_vorhanden", "vorfuehrer", ago(400)) +
              step(4, "vorfuehrer", "nicht_vorhanden", ago(300)) + step(4, "nicht_vorhanden", "lagernd", ago(10));
    // 5: in stock from before the change log existed: counts from its creation.
    script += vehicle(5, "vorfuehrer", 0, "NULL", ago(250));
    // 6: only ordered.
    script += vehicle(6, "bestellt", 0, "NULL", ago(30)) + step(6, "nicht_vorhanden", "bestellt", ago(30));
    // 7: sold without a sale time: counts until now.
    script += vehicle(7, "lagernd", 1, "NULL", ago(70)) + step(7, "nicht_vorhanden", "lagernd", ago(70));
    ASSERT_TRUE((*lease)->ExecScript(script));
  }
  ASSERT_TRUE(db::Migrate(old));
  Store s(old);
  const std::pair<int, std::optional<int>> want[] = {{1, 200}, {2, 100}, {3, 30}, {4, 400},
                                                     {5, 250}, {6, std::nullopt}, {7, 70}};
  for (const auto& [id, d] : want) {
    auto v = s.VehicleByID(id);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->StandDays, d) << "vehicle " << id;
  }

  // Unsold vehicles in stock with at least so many days; the count and the list agree.
  for (const auto& [min, expect] : std::vector<std::pair<int, std::vector<std::int64_t>>>{
           {180, {1, 4, 5}}, {200, {1, 4, 5}}, {201, {4, 5}}, {30, {1, 2, 4, 5}}, {401, {}}}) {
    VehicleFilter f;
    f.MinStandDays = min;
    auto list = s.Vehicles(f);
    ASSERT_TRUE(list);
    std::vector<std::int64_t> got;
    for (const auto& v : *list) got.push_back(v.ID);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expect) << min;
    auto n = s.LongStandingCount(min);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int>(expect.size())) << min;
    // Combined with the other conditions by AND.
    f.Lifecycle = "vorfuehrer";
    list = s.Vehicles(f);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), std::count(expect.begin(), expect.end(), 5)) << min;
  }
}

// The writers start the days at the first stock status and never restart them.
TEST_F(VinStockTest, WritersStartTheDaysOnce) {
  const auto created_in_stock = addVehicle(model_, color_, "lagernd");
  const auto ordered = addVehicle(model_, color_, "bestellt");
  const auto edited = addVehicle(model_, color_, "nicht_vorhanden");
  EXPECT_EQ(days(created_in_stock), 0);
  EXPECT_EQ(days(ordered), std::nullopt);

  EXPECT_OK(store().SetVehicleLifecycle(ordered, "vorfuehrer", user_));
  EXPECT_EQ(days(ordered), 0);
  auto v = store().VehicleByID(edited);
  ASSERT_TRUE(v);
  v->LifecycleStatus = "lagernd";
  EXPECT_OK(store().UpdateVehicle(user_, *v));
  EXPECT_EQ(days(edited), 0);

  // Out of stock and back again: still counted from the first time.
  sql("UPDATE vehicles SET in_stock_at = datetime('now', '-40 days', '-1 hour')");
  EXPECT_OK(store().SetVehicleLifecycle(ordered, "nicht_vorhanden", user_));
  EXPECT_OK(store().SetVehicleLifecycle(ordered, "lagernd", user_));
  v->LifecycleStatus = "bestellt";
  EXPECT_OK(store().UpdateVehicle(user_, *v));
  v->LifecycleStatus = "vorfuehrer";
  EXPECT_OK(store().UpdateVehicle(user_, *v));
  for (auto id : {created_in_stock, ordered, edited}) EXPECT_EQ(days(id), 40) << id;
  // Out of stock now: the days still show, but the vehicle is no "Langsteher".
  VehicleFilter f;
  f.MinStandDays = 40;
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{created_in_stock, ordered, edited}));
  EXPECT_OK(store().SetVehicleLifecycle(ordered, "nicht_vorhanden", user_));
  EXPECT_OK(store().SetVehicleSold(edited, true, user_));
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{created_in_stock}));
  EXPECT_EQ(days(ordered), 40);
}

TEST_F(VinStockTest, FINIsUniqueLoggedAndOptional) {
  const std::string fin = "WB10A1200EZ123456";
  ASSERT_TRUE(store().CreateVehicle(user_, vehicle(fin)));
  const auto first = count("SELECT MAX(id) FROM vehicles");
  // Any number of vehicles without one.
  ASSERT_TRUE(store().CreateVehicle(user_, vehicle("")));
  ASSERT_TRUE(store().CreateVehicle(user_, vehicle("")));
  const auto other = count("SELECT MAX(id) FROM vehicles");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE vin IS NULL"), 2);
  EXPECT_EQ(store().VehicleByID(first)->VIN, fin);

  const std::string taken = "FIN gehört schon zu Fahrzeug #" + std::to_string(first);
  auto again = store().CreateVehicle(user_, vehicle(fin));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), taken);
  EXPECT_TRUE(again.error().Is(Error::Kind::Duplicate));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 3) << "nothing written";

  domain::Vehicle v = vehicle(fin);
  v.ID = other;
  auto update = store().UpdateVehicle(user_, v);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), taken);
  EXPECT_THAT(logRows(other), ElementsAre("create   ", "lifecycle lifecycle_status nicht_vorhanden bestellt"));

  // Its own FIN kept, changed, removed: each change is a change-log row.
  v = vehicle(fin);
  v.ID = first;
  v.Notes = "x";
  EXPECT_OK(store().UpdateVehicle(user_, v));
  v.VIN = "WB10A1200EZ654321";
  EXPECT_OK(store().UpdateVehicle(user_, v));
  v.VIN = "";
  EXPECT_OK(store().UpdateVehicle(user_, v));
  EXPECT_THAT(logRows(first),
              ElementsAre("create   ", "lifecycle lifecycle_status nicht_vorhanden bestellt",
                          "vin vin  " + fin, "notes notes  x", "vin vin " + fin + " WB10A1200EZ654321",
                          "vin vin WB10A1200EZ654321 "));
  EXPECT_EQ(scalar("SELECT vin FROM vehicles WHERE id = ?", {std::to_string(first)}), std::nullopt);
  // The FIN is free again.
  EXPECT_OK(store().CreateVehicle(user_, vehicle(fin)));
}

TEST_F(VinStockTest, SearchTable) {
  const auto other_mf = addManufacturer("Stella");
  const auto trk = addModel(other_mf, "TRK 502");
  const auto tuerkis = addColor("türkis");
  auto add = [&](std::int64_t model, std::int64_t color, std::string vin, std::string notes) {
    domain::Vehicle v = vehicle(std::move(vin));
    v.ModelID = model;
    v.ColorID = color;
    v.Notes = std::move(notes);
    EXPECT_OK(store().CreateVehicle(user_, v));
    return count("SELECT MAX(id) FROM vehicles");
  };
  const auto fin = add(model_, color_, "WB10A1200EZ123456", "");
  // Ids whose digits appear in no FIN or note, so an id search finds the id alone.
  sql("UPDATE sqlite_sequence SET seq = 8000 WHERE name = 'vehicles'");
  const auto percent = add(model_, color_, "", "50% angezahlt");
  const auto plain = add(model_, color_, "", "500 angezahlt");
  const auto underscore = add(model_, color_, "", "Kunde_Meyer");
  const auto umlaut = add(model_, color_, "", "Größe XL, Lieferung Übermorgen");
  const auto benelli = add(trk, tuerkis, "ZBN1234567P000412", "");
  const auto backslash = add(model_, color_, "", "Pfad C:\\Werkstatt");

  struct Case {
    std::string text;
    std::vector<std::int64_t> want;
  };
  const std::string id_text = std::to_string(plain);
  const Case cases[] = {
      {"EZ123", {fin}},                        // a part of the FIN
      {"ez123", {fin}},                        // in any case
      {"  WB10A1200EZ123456 ", {fin}},         // surrounding blanks
      {"wb10 a120 0ez", {fin}},                // a FIN typed in groups, as on the papers
      {"50%", {percent}},                      // "%" is no wildcard
      {"%", {percent}},
      {"e_M", {underscore}},                   // nor is "_"
      {"_", {underscore}},
      {"\\", {backslash}},                     // nor the escape character itself
      {"Größe", {umlaut}},                     // umlauts as typed
      {"Übermorgen", {umlaut}},
      {"trk 5", {benelli}},                    // model
      {"STELL", {benelli}},                    // manufacturer
      {"türk", {benelli}},                     // colour
      {"Roll", {fin, percent, plain, underscore, umlaut, backslash}},
      {id_text, {plain}},                      // the id
      {"#" + id_text, {plain}},
      {"412", {benelli}},                      // no vehicle 412, but a FIN with it
      {"angezahlt", {percent, plain}},
      {"nichts dergleichen", {}},
      {"' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    VehicleFilter f;
    f.Search = c.text;
    EXPECT_EQ(ids(f), c.want) << c.text;
  }
  // With a drop-down filter: both must hold.
  VehicleFilter f;
  f.Search = "angezahlt";
  f.ManufacturerID = other_mf;
  EXPECT_TRUE(ids(f).empty());
  f.Search = "";
  EXPECT_EQ(ids(f), (std::vector<std::int64_t>{benelli})) << "an empty search adds no condition";
}

}  // namespace
}  // namespace orvex::store
