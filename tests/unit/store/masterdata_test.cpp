/*
 * Checks how the Store lists, toggles, counts and deletes manufacturers, models and colours. The
 * StoreTest fixture gives each test its own migrated database, whose seeded manufacturers and
 * colours are addressed by fixed ids, such as 1 for Benda. The tests write through the Store, then
 * read back through its lists or, where no list shows the rows, through plain SQL. Plain deletes
 * are refused while something depends on the row, whereas the cascades remove the dependants in
 * one transaction that either completes or leaves the data as it was.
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

// Takes any record list whose elements have a Name and keeps its order, so ElementsAre checks the
// sorting along with the content.
std::vector<std::string> names(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Name);
  return out;
}

TEST_F(StoreTest, NameListsAreInGermanOrder) {
  // Mixed case and an umlaut show that the order is not bytewise: by bytes "aprilia" would follow
  // "Zulu" and "Ötztal" would come last. Here case is ignored and Ö sorts like O, between Kymco
  // and Voge.
  addManufacturer("Zulu");
  addManufacturer("aprilia");
  addManufacturer("Ötztal");
  auto mfs = store().Manufacturers();
  ASSERT_TRUE(mfs) << mfs.error().Message();
  // Seeded: Benda, Voge, Zontes, Benelli, Kymco, Keeway.
  EXPECT_THAT(names(*mfs), ElementsAre("aprilia", "Benda", "Benelli", "Keeway", "Kymco", "Ötztal",
                                       "Voge", "Zontes", "Zulu"));
  addColor("Zinnober");
  auto colors = store().Colors();
  ASSERT_TRUE(colors);
  EXPECT_THAT(names(*colors),
              ElementsAre("blau", "grau", "grün", "rot", "schwarz", "silber", "weiß", "Zinnober"));
}

TEST_F(StoreTest, ModelsWithColoursAndFilter) {
  const auto a = addManufacturer("Alpha"), b = addManufacturer("beta");
  // "zz" is created before "Zz", yet the lists below expect "Zz" first. Names that differ only in
  // case are therefore ordered capital first, not by id.
  const auto a2 = addModel(a, "zz"), a1 = addModel(a, "Zz"), b1 = addModel(b, "B1");
  EXPECT_OK(store().ToggleModelColor(a1, 7));  // silber
  EXPECT_OK(store().ToggleModelColor(a1, 1));  // schwarz
  EXPECT_OK(store().ToggleModelColor(a1, 6));  // grün
  // A new model starts active, so one toggle makes B1 inactive. It must still appear in the
  // unfiltered list below.
  EXPECT_OK(store().ToggleModelActive(b1));

  // Zero and negative ids both mean no filter; the models then come grouped by manufacturer, Alpha
  // before beta.
  for (std::int64_t all : {0, -3}) {
    auto models = store().Models(all);
    ASSERT_TRUE(models) << models.error().Message();
    EXPECT_THAT(names(*models), ElementsAre("Zz", "zz", "B1")) << all;
  }
  auto models = *store().Models(a);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].ID, a1);
  EXPECT_EQ(models[0].ManufacturerID, a);
  EXPECT_EQ(models[0].Manufacturer, "Alpha");
  EXPECT_TRUE(models[0].Active);
  EXPECT_THAT(names(models[0].Colors), ElementsAre("grün", "schwarz", "silber"));
  EXPECT_EQ(models[1].ID, a2);
  EXPECT_THAT(models[1].Colors, IsEmpty());
  EXPECT_FALSE(store().Models(b)->at(0).Active);

  EXPECT_THAT(names(*store().ModelColors(a1)), ElementsAre("grün", "schwarz", "silber"));
  EXPECT_THAT(*store().ModelColors(a2), IsEmpty());
}

TEST_F(StoreTest, TogglesTwiceRestore) {
  const auto m = addModel(1, "T");
  EXPECT_OK(store().ToggleModelActive(m));
  EXPECT_OK(store().ToggleModelActive(m));
  EXPECT_TRUE(store().Models(1)->at(0).Active);
  EXPECT_OK(store().ToggleModelColor(m, 2));
  // The first toggle inserts the missing pair and the second removes it, so the size goes from 1
  // back to 0.
  EXPECT_EQ(store().ModelColors(m)->size(), 1u);
  EXPECT_OK(store().ToggleModelColor(m, 2));
  EXPECT_THAT(*store().ModelColors(m), IsEmpty());
  // A pair with an unknown colour is refused by the foreign key.
  EXPECT_FALSE(store().ToggleModelColor(m, 999));
}

TEST_F(StoreTest, AllModelColorEntriesOrderAndNames) {
  const auto z = addManufacturer("Zeta");
  const auto zm = addModel(z, "m");
  const auto bm = addModel(1, "b");  // Benda
  EXPECT_OK(store().ToggleModelColor(zm, 3));  // rot
  EXPECT_OK(store().ToggleModelColor(bm, 3));
  EXPECT_OK(store().ToggleModelColor(bm, 2));  // weiß
  EXPECT_OK(store().ToggleModelColor(bm, 4));  // blau
  auto entries = store().AllModelColorEntries();
  ASSERT_TRUE(entries) << entries.error().Message();
  // Flattening each entry with its ids also catches a name joined to the wrong model or colour.
  std::vector<std::string> got;
  for (const auto& e : *entries)
    got.push_back(e.Manufacturer + "/" + e.ModelName + "/" + e.ColorName + "/" +
                  std::to_string(e.ModelID) + "/" + std::to_string(e.ColorID));
  const auto b = std::to_string(bm), zs = std::to_string(zm);
  // Sorted by manufacturer, then model, then colour name. For Benda the colour ids run 4, 3, 2,
  // which rules out an order by id.
  EXPECT_THAT(got, ElementsAre("Benda/b/blau/" + b + "/4", "Benda/b/rot/" + b + "/3",
                               "Benda/b/weiß/" + b + "/2", "Zeta/m/rot/" + zs + "/3"));
}

TEST_F(StoreTest, DependencyCounts) {
  const auto mf = addManufacturer("Dep");
  // A manufacturer without models yields an empty list, not an error.
  EXPECT_THAT(*store().ManufacturerDeps(mf), IsEmpty());
  const auto m1 = addModel(mf, "b-model"), m2 = addModel(mf, "a-model");
  addVehicle(m1, 1);
  addVehicle(m1, 2);
  auto deps = store().ManufacturerDeps(mf);
  ASSERT_TRUE(deps) << deps.error().Message();
  ASSERT_EQ(deps->size(), 2u);
  // The rows are sorted by model name, so m2 comes first although it was created second. It has no
  // vehicles and is still listed with 0, because deleting the manufacturer would take it too.
  EXPECT_EQ((*deps)[0].ModelID, m2);
  EXPECT_EQ((*deps)[0].ModelName, "a-model");
  EXPECT_EQ((*deps)[0].VehicleCount, 0);
  EXPECT_EQ((*deps)[1].ModelName, "b-model");
  EXPECT_EQ((*deps)[1].VehicleCount, 2);
  EXPECT_EQ(*store().ModelDepCount(m1), 2);
  EXPECT_EQ(*store().ModelDepCount(m2), 0);
  EXPECT_EQ(*store().ColorDepCount(1), 1);
  EXPECT_EQ(*store().ColorDepCount(999), 0);
}

TEST_F(StoreTest, PlainCreatesAndDeletes) {
  EXPECT_FALSE(store().CreateManufacturer("Benda"));  // unique name
  EXPECT_FALSE(store().CreateColor("rot"));
  const auto m = addModel(1, "Dup");
  EXPECT_FALSE(store().CreateModel(1, "Dup"));
  EXPECT_OK(store().CreateModel(2, "Dup"));  // unique only within its manufacturer

  // A manufacturer with models and a model or colour with vehicles cannot be deleted plainly.
  addVehicle(m, 5);
  // Manufacturer 1 is held by the model "Dup", which is in turn held by the vehicle in colour 5;
  // that vehicle also holds the colour.
  EXPECT_FALSE(store().DeleteManufacturer(1));
  EXPECT_FALSE(store().DeleteModel(m));
  EXPECT_FALSE(store().DeleteColor(5));
  // Unknown ids change nothing and are no error.
  EXPECT_OK(store().DeleteManufacturer(999));
  EXPECT_OK(store().DeleteModel(999));
  EXPECT_OK(store().DeleteColor(999));
  const auto lone = addColor("Lone");
  EXPECT_OK(store().DeleteColor(lone));
  EXPECT_EQ(count("SELECT COUNT(*) FROM colors WHERE name = 'Lone'"), 0);
}

TEST_F(StoreTest, CascadesRemoveVehiclesLogsAndAllowances) {
  const auto mf = addManufacturer("Gone");
  const auto m1 = addModel(mf, "g1"), m2 = addModel(mf, "g2");
  // This vehicle belongs to another manufacturer but shares colour 1 with one that is deleted, so
  // a cascade that reaches too far would show up.
  const auto keep = addVehicle(addModel(1, "stays"), 1);
  addVehicle(m1, 1, "lagernd");
  addVehicle(m2, 2);
  EXPECT_OK(store().ToggleModelColor(m1, 1));
  EXPECT_OK(store().DeleteManufacturerCascade(mf));
  EXPECT_EQ(count("SELECT COUNT(*) FROM manufacturers WHERE id = ?", {std::to_string(mf)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE manufacturer_id = ?", {std::to_string(mf)}), 0);
  // Three vehicles were created and two go with their models; the one left is keep.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log WHERE vehicle_id <> ?", {std::to_string(keep)}), 0);
  // The only allowance was the one toggled on for m1, so the table must be empty again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_colors"), 0);

  const auto m3 = addModel(1, "m3");
  addVehicle(m3, 3);
  EXPECT_OK(store().ToggleModelColor(m3, 3));
  EXPECT_OK(store().DeleteModelCascade(m3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE model_id = ?", {std::to_string(m3)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_colors"), 0);

  const auto c = addColor("Weg");
  addVehicle(addModel(2, "m4"), c);
  EXPECT_OK(store().DeleteColorCascade(c));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE color_id = ?", {std::to_string(c)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM colors WHERE id = ?", {std::to_string(c)}), 0);
}

// A row of the old stock table that still names the model or colour blocks the last step; the
// whole cascade is rolled back and the vehicles stay.
TEST_F(StoreTest, CascadeRollsBackWhenAReferenceBlocksIt) {
  const auto mf = addManufacturer("Blocked");
  const auto m = addModel(mf, "b1");
  const auto c = addColor("Blockfarbe");
  const auto v = addVehicle(m, c);
  // One row names both the model and the colour, so it blocks all three cascades. It goes in by
  // SQL as the fixture has no helper for this table.
  sql("INSERT INTO inventory (business_year, model_id, color_id) VALUES (2024, ?, ?)",
      {std::to_string(m), std::to_string(c)});

  struct Case {
    const char* name;
    Status result;
  };
  // The three cascades run in this order while the array is being filled, before any check. Each
  // one therefore needs the rollback of the one before: if the manufacturer's cascade had left the
  // model deleted, the model's cascade would no longer hit the blocking row.
  const Case cases[] = {
      {"manufacturer", store().DeleteManufacturerCascade(mf)},
      {"model", store().DeleteModelCascade(m)},
      {"colour", store().DeleteColorCascade(c)},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.result) << cs.name;
    EXPECT_THAT(cs.result.error().Message(), ::testing::HasSubstr("FOREIGN KEY")) << cs.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE id = ?", {std::to_string(v)}), 1);
  // The vehicle was added with the default status, which writes just its "create" row; that row
  // must have come back with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log WHERE vehicle_id = ?", {std::to_string(v)}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE id = ?", {std::to_string(m)}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM colors WHERE id = ?", {std::to_string(c)}), 1);
}

}  // namespace
}  // namespace orvex::store
