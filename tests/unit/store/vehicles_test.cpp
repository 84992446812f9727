/*
 * Exercises the vehicle part of the store from end to end: reading stored sale times, listing and
 * filtering, the writers with their change-log rows, and what remains after a failed write. The
 * fixture lays down one manufacturer with two models and two colours, and each test adds its own
 * vehicles on top. Raw SQL is used where a column needs a text or a time that the writers would
 * not leave there. Results are then read back through the store, or straight from the column when
 * the exact text matters. Where many variants share one flow, a table of cases drives a single
 * loop.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "store/store_internal.h"

namespace orvex::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreTest;

class VehicleStoreTest : public StoreTest {
 protected:
  // The base SetUp runs first because the add helpers below need the database and the acting user
  // that it provides. The manufacturer comes before its models, which refer to it by id.
  void SetUp() override {
    StoreTest::SetUp();
    mf_ = addManufacturer("Moto");
    model_ = addModel(mf_, "M1");
    // A second model and a second colour let a test change or filter by one of them while the rest
    // stays the same.
    model2_ = addModel(mf_, "M2");
    color_ = addColor("Rosa");
    color2_ = addColor("Ocker");
  }
  std::int64_t mf_ = 0, model_ = 0, model2_ = 0, color_ = 0, color2_ = 0;
};

// Dereferences the parse result without a check, so the text must be a valid time. Use it for
// literals in the tests, not for text whose form is itself under test.
Time at(std::string_view text) { return *ParseUTC(text); }

TEST(StoredTime, AcceptsThreeFormsSilentlyRejectsTheRest) {
  const Time t = at("2024-05-01 10:00:00");
  struct Case {
    std::string_view text;
    std::optional<Time> want;
  };
  // The rejected rows fail for different reasons: another date order, missing seconds, a day that
  // does not exist (30 February), an hour past 23, a fraction, and a numeric offset, which is
  // refused rather than converted to UTC.
  const Case cases[] = {
      {"2024-05-01 10:00:00", t},
      {"2024-05-01T10:00:00Z", t},
      {"2024-05-01T10:00:00", t},
      {"01.05.2024", std::nullopt},
      {"2024-05-01 10:00", std::nullopt},
      {"2024-02-30 10:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:00:00.5", std::nullopt},
      {"2024-05-01T10:00:00+02:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::parseStoredTime(c.text), c.want) << c.text;
  EXPECT_EQ(internal::formatNullableTime(std::nullopt), std::nullopt);
  // Writing uses the blank-separated form whichever accepted form was read, so a value read as
  // "2024-05-01T10:00:00Z" and formatted again changes its text but not its time.
  EXPECT_EQ(internal::formatNullableTime(t), "2024-05-01 10:00:00");
}

// An unreadable sale time must not make the vehicle unreadable: the lookup still succeeds and
// SoldAt is merely empty, the same as for an empty text.
TEST_F(VehicleStoreTest, ReadsStoredSaleTimesInEveryForm) {
  const std::int64_t id = addVehicle(model_, color_, "lagernd", true);
  for (auto [text, want] : {std::pair<std::string, std::optional<Time>>{"2024-05-01T10:00:00Z", at("2024-05-01 10:00:00")},
                            {"2024-05-01 10:00:00", at("2024-05-01 10:00:00")},
                            {"01.05.2024", std::nullopt},
                            {"", std::nullopt}}) {
    // Goes past the writers, since formatting a time would put the same text form in the column
    // for each case.
    sql("UPDATE vehicles SET sold_at = ? WHERE id = ?", {text, std::to_string(id)});
    auto v = store().VehicleByID(id);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->SoldAt, want) << text;
  }
}

TEST_F(VehicleStoreTest, VehicleByIDFillsEveryField) {
  const std::int64_t id = addVehicle(model_, color_, "vorfuehrer", true, at("2024-06-01 12:00:00"), "Kratzer");
  auto v = store().VehicleByID(id);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ID, id);
  EXPECT_EQ(v->ModelID, model_);
  EXPECT_EQ(v->ColorID, color_);
  EXPECT_EQ(v->LifecycleStatus, "vorfuehrer");
  EXPECT_TRUE(v->Sold);
  EXPECT_EQ(v->SoldAt, at("2024-06-01 12:00:00"));
  EXPECT_EQ(v->Notes, "Kratzer");
  EXPECT_EQ(v->Manufacturer, "Moto");
  EXPECT_EQ(v->Model, "M1");
  EXPECT_EQ(v->Color, "Rosa");
  // The creation time is taken while the test runs, so it is compared with a tolerance of five
  // seconds instead of an exact value.
  EXPECT_LE(std::chrono::abs(v->CreatedAt - Now()), std::chrono::seconds(5));
  EXPECT_EQ(v->CreatedAt, v->UpdatedAt);

  // Only the stored value 1 reads as sold.
  sql("UPDATE vehicles SET sold = 2 WHERE id = ?", {std::to_string(id)});
  EXPECT_FALSE(store().VehicleByID(id)->Sold);

  // An id beyond the single row added here. A missing vehicle is reported as an error of kind
  // NoRows, not as an empty record.
  auto missing = store().VehicleByID(id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Error::Kind::NoRows));
}

// The sort keys are manufacturer, model, colour and then id. Plain byte order would fail here: it
// puts "benda" and "Ägir" after "Zulu", and "Y" before "x".
TEST_F(VehicleStoreTest, ListIsInGermanOrderOfNamesThenID) {
  const auto z = addManufacturer("Zulu");
  const auto b = addManufacturer("benda");
  const auto u = addManufacturer("Ägir");
  const auto zm = addModel(z, "x"), bm = addModel(b, "x"), um = addModel(u, "x");
  const auto zm_upper = addModel(z, "Y");
  // The colour texts decide the order, not the variable names: white sorts as "violett" and black
  // as "Schwarz".
  const auto white = addColor("violett"), black = addColor("Schwarz");
  const auto v1 = addVehicle(um, black);
  const auto v2 = addVehicle(bm, white);
  const auto v3 = addVehicle(zm, white);
  const auto v4 = addVehicle(zm, black);
  const auto v5 = addVehicle(zm_upper, white);
  // Same manufacturer, model and colour as v4, so the id alone decides between the two.
  const auto v6 = addVehicle(zm, black);
  const auto v7 = addVehicle(model_, color_);  // manufacturer "Moto"

  auto list = store().Vehicles(VehicleFilter{});
  ASSERT_TRUE(list) << list.error().Message();
  // The ids are collected in the order delivered and not sorted, because that order is what is
  // being checked.
  std::vector<std::int64_t> ids;
  for (const auto& v : *list) ids.push_back(v.ID);
  // Ägir < benda < Moto < Zulu (x < Y; Schwarz < violett; then id): case does not count and
  // Ä stands with A.
  EXPECT_THAT(ids, ElementsAre(v1, v2, v7, v4, v6, v3, v5));
}

// Runs each filter through both Vehicles and EachVehicle, so the two readers cannot drift apart in
// what they select.
TEST_F(VehicleStoreTest, FilterConditions) {
  const auto a = addVehicle(model_, color_, "nicht_vorhanden", true);   // alarm
  const auto b = addVehicle(model_, color2_, "lagernd", true);          // sold
  const auto c = addVehicle(model2_, color_, "bestellt");
  const auto other_mf = addManufacturer("Other");
  // Has the same status as a but is unsold. The alarm filter must leave it out, as it must b,
  // which is sold but in stock: alarm needs both sold and "nicht_vorhanden".
  const auto d = addVehicle(addModel(other_mf, "O1"), color_, "nicht_vorhanden");

  VehicleFilter by_mf;
  by_mf.ManufacturerID = mf_;
  // Negative ids count as "no filter", so this one selects the same vehicles as an empty filter.
  VehicleFilter neg;
  neg.ManufacturerID = -1;
  neg.ModelID = -5;
  VehicleFilter by_model;
  by_model.ModelID = model_;
  VehicleFilter by_color;
  by_color.ColorID = color_;
  VehicleFilter by_status;
  by_status.Lifecycle = "bestellt";
  // Unlike a negative id, an unknown status is not ignored: it is compared like a known one and
  // matches no vehicle.
  VehicleFilter unknown_status;
  unknown_status.Lifecycle = "verkauft";
  VehicleFilter sold;
  sold.SoldOnly = true;
  VehicleFilter alarm;
  alarm.AlarmOnly = true;
  // Conditions are joined by AND: the manufacturer gives a, b, c, the colour gives a, c, d and
  // sold gives a, b, which leaves a.
  VehicleFilter combined;
  combined.ManufacturerID = mf_;
  combined.ColorID = color_;
  combined.SoldOnly = true;

  struct Case {
    const char* name;
    VehicleFilter filter;
    // Must be in ascending order, because the loop below sorts the ids it gets before comparing.
    // The vehicles were added in the order a, b, c, d, so their ids rise that way.
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"empty", VehicleFilter{}, {a, b, c, d}},
      {"non-positive ids", neg, {a, b, c, d}},
      {"manufacturer", by_mf, {a, b, c}},
      {"model", by_model, {a, b}},
      {"colour", by_color, {a, c, d}},
      {"status", by_status, {c}},
      {"unknown status", unknown_status, {}},
      {"sold", sold, {a, b}},
      {"alarm", alarm, {a}},
      {"combined", combined, {a}},
  };
  for (const auto& c : cases) {
    auto list = store().Vehicles(c.filter);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::int64_t> ids;
    for (const auto& v : *list) ids.push_back(v.ID);
    // Sorted because this test is about which vehicles are selected; the order has tests of its
    // own.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.name;

    std::vector<std::int64_t> visited;
    auto st = store().EachVehicle(c.filter, [&visited](const domain::Vehicle& v) {
      visited.push_back(v.ID);
      // Returning true asks for the next row, so the visit runs to the end.
      return true;
    });
    ASSERT_TRUE(st) << st.error().Message();
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, c.want) << c.name << " (EachVehicle)";
  }
}

// The vehicles are added in the reverse of the expected order: M1 comes before M2, and within M1
// "Ocker" before "Rosa", which gives v3, v2, v1.
TEST_F(VehicleStoreTest, EachVehicleKeepsTheListOrderAndStopsWhenAsked) {
  const auto v1 = addVehicle(model2_, color_);
  const auto v2 = addVehicle(model_, color_, "lagernd", true);
  const auto v3 = addVehicle(model_, color2_);
  std::vector<std::int64_t> ids;
  std::vector<std::string> models;
  auto st = store().EachVehicle({}, [&](const domain::Vehicle& v) {
    // Copies the values out during the call. Keeping a reference or pointer to v would show a
    // later row's data, as the record is reused.
    ids.push_back(v.ID);
    models.push_back(v.Model);
    return true;
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The record is reused between rows; each row still arrives with its own values.
  EXPECT_THAT(ids, ElementsAre(v3, v2, v1));
  EXPECT_THAT(models, ElementsAre("M1", "M1", "M2"));

  int calls = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2), so the third vehicle is not
  // visited. Stopping early still counts as success.
  st = store().EachVehicle({}, [&calls](const domain::Vehicle&) { return ++calls < 2; });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls, 2);
}

// Which change-log rows each write leaves, in order.
TEST_F(VehicleStoreTest, ChangeLogRowsPerOperation) {
  struct Case {
    // Shown by SCOPED_TRACE when a check in the loop fails.
    const char* name;
    // Prepares the vehicle; returns its id.
    std::function<std::int64_t()> setup;
    // The operation under test.
    std::function<Status(std::int64_t)> op;
    std::vector<std::string> want;  // rows written by op (after setup's rows)
  };
  // Relies on the helper's defaults: unsold and "nicht_vorhanden", which is why the later status
  // change logs that as its old value.
  auto plain = [&] { return addVehicle(model_, color_); };
  // Starts from the stored record, so an update built on it differs just in the fields the case
  // changes afterwards.
  auto edit = [&](std::int64_t id) {
    auto v = *store().VehicleByID(id);
    return v;
  };
  // Each expected row is action, field, old and new value joined by blanks, so "create   " is an
  // action with three empty parts. UpdateVehicle logs a row for a changed status, sold flag or
  // notes, while SetVehicleLifecycle and SetVehicleSold log even when the value stays the same. A
  // setup that returns 0 marks a case whose operation creates the vehicle itself.
  const std::vector<Case> cases = {
      {"create sold, nicht_vorhanden", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         domain::Vehicle v;
         // "nicht_vorhanden" is the state a new vehicle is taken to come from, so creating one in
         // it leaves no lifecycle row.
         v.ModelID = model_, v.ColorID = color_, v.LifecycleStatus = "nicht_vorhanden", v.Sold = true;
         return store().CreateVehicle(user_, v);
       },
       {"create   ", "sold sold 0 1"}},
      {"create unsold lagernd", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         domain::Vehicle v;
         v.ModelID = model_, v.ColorID = color_, v.LifecycleStatus = "lagernd";
         return store().CreateVehicle(user_, v);
       },
       {"create   ", "lifecycle lifecycle_status nicht_vorhanden lagernd"}},
      {"create sold bestellt", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         domain::Vehicle v;
         // With both a status and a sale to log, the order is create, lifecycle, sold.
         v.ModelID = model_, v.ColorID = color_, v.LifecycleStatus = "bestellt", v.Sold = true;
         return store().CreateVehicle(user_, v);
       },
       {"create   ", "lifecycle lifecycle_status nicht_vorhanden bestellt", "sold sold 0 1"}},
      {"update without change", plain, [&](std::int64_t id) { return store().UpdateVehicle(user_, edit(id)); }, {}},
      {"update model and colour only", plain,
       [&](std::int64_t id) {
         auto v = edit(id);
         // Model and colour changes are stored but leave no change-log row.
         v.ModelID = model2_, v.ColorID = color2_;
         return store().UpdateVehicle(user_, v);
       },
       {}},
      {"update status, sold and notes", [&] { return addVehicle(model_, color_, "bestellt", false, std::nullopt, "alt"); },
       [&](std::int64_t id) {
         auto v = edit(id);
         // The trailing blank in "neu " is deliberate: the expected row ends in it too, so notes
         // must be logged untrimmed.
         v.LifecycleStatus = "lagernd", v.Sold = true, v.Notes = "neu ";
         return store().UpdateVehicle(user_, v);
       },
       {"lifecycle lifecycle_status bestellt lagernd", "sold sold 0 1", "notes notes alt neu "}},
      {"update un-sell", [&] { return addVehicle(model_, color_, "lagernd", true); },
       [&](std::int64_t id) {
         auto v = edit(id);
         v.Sold = false;
         return store().UpdateVehicle(user_, v);
       },
       {"sold sold 1 0"}},
      {"status to the same value", [&] { return addVehicle(model_, color_, "lagernd"); },
       [&](std::int64_t id) { return store().SetVehicleLifecycle(id, "lagernd", user_); },
       {"lifecycle lifecycle_status lagernd lagernd"}},
      {"status change", plain, [&](std::int64_t id) { return store().SetVehicleLifecycle(id, "vorfuehrer", user_); },
       {"lifecycle lifecycle_status nicht_vorhanden vorfuehrer"}},
      {"sold again", [&] { return addVehicle(model_, color_, "lagernd", true); },
       [&](std::int64_t id) { return store().SetVehicleSold(id, true, user_); }, {"sold sold 1 1"}},
      {"unsold", [&] { return addVehicle(model_, color_, "lagernd", true); },
       [&](std::int64_t id) { return store().SetVehicleSold(id, false, user_); }, {"sold sold 1 0"}},
      {"reset sale time", [&] { return addVehicle(model_, color_, "lagernd", true); },
       [&](std::int64_t id) { return store().ResetVehicleSoldAt(id); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = c.setup();
    // Counts the rows that setup left, such as the create row, so that the comparison below can
    // skip them. With id 0 there is no vehicle yet and nothing to skip.
    const std::size_t before = id ? logRows(id).size() : 0;
    auto done = c.op(id);
    ASSERT_TRUE(done) << done.error().Message();
    // CreateVehicle returns a status without the new id. The vehicle just created has the highest
    // one, since the cases run one after another.
    if (!id) id = count("SELECT MAX(id) FROM vehicles");
    auto rows = logRows(id);
    EXPECT_EQ(std::vector<std::string>(rows.begin() + static_cast<long>(before), rows.end()), c.want);
  }
}

// Every writer stamps updated_at; all but the sale-time reset also name the acting user, even
// when nothing else changes.
TEST_F(VehicleStoreTest, WritersStampUpdatedAtAndBy) {
  // A second user, so that a changed updated_by can be told from the one left by the creating
  // user_.
  const auto other = addUser("other");
  struct Case {
    const char* name;
    std::function<Status(std::int64_t)> op;
    bool sets_user;
  };
  const std::vector<Case> cases = {
      {"update without change", [&](std::int64_t id) { return store().UpdateVehicle(other, *store().VehicleByID(id)); }, true},
      {"same status", [&](std::int64_t id) { return store().SetVehicleLifecycle(id, "nicht_vorhanden", other); }, true},
      {"unsold again", [&](std::int64_t id) { return store().SetVehicleSold(id, false, other); }, true},
      {"reset sale time", [&](std::int64_t id) { return store().ResetVehicleSoldAt(id); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = std::to_string(addVehicle(model_, color_));
    // Set far back because the creation stamp and the new one can fall in the same second, and an
    // unchanged column would then look the same as a fresh stamp.
    sql("UPDATE vehicles SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", {id});
    EXPECT_OK(c.op(std::stoll(id)));
    EXPECT_EQ(scalar("SELECT updated_by FROM vehicles WHERE id = ?", {id}),
              std::to_string(c.sets_user ? other : user_));
    EXPECT_NE(scalar("SELECT updated_at FROM vehicles WHERE id = ?", {id}), "2020-01-01 00:00:00");
  }
}

// Covers which sale time each writer leaves, depending on whether the vehicle was sold before and
// whether a time is given.
TEST_F(VehicleStoreTest, SaleTimeByOperation) {
  const std::string kOld = "2024-05-01T10:00:00Z";  // carried over as the very text read
  const Time given = at("2024-03-01 08:00:00");
  // Given is the time passed in, Now the moment of the operation, Old the untouched text of kOld,
  // Null no time, and LogTime the time of the newest row that logs a sale.
  enum class Want { Given, Now, Old, Null, LogTime };
  struct Case {
    const char* name;
    bool start_sold;      // state before the operation (a vehicle with sold_at = kOld)
    std::function<Status(std::int64_t)> op;
    Want want;
  };
  // Overrides both sale fields of the stored record. An empty t stands for a caller that gives no
  // sale time, even though the column holds one.
  auto update = [&](std::int64_t id, bool sold, std::optional<Time> t) {
    auto v = *store().VehicleByID(id);
    v.Sold = sold;
    v.SoldAt = t;
    return store().UpdateVehicle(user_, v);
  };
  const std::vector<Case> cases = {
      {"update sold, time given", true, [&](auto id) { return update(id, true, given); }, Want::Given},
      {"update sold, no time, sold before", true, [&](auto id) { return update(id, true, std::nullopt); }, Want::Old},
      {"update sold, no time, unsold before", false, [&](auto id) { return update(id, true, std::nullopt); }, Want::Now},
      {"update unsold keeps time, whatever is given", true, [&](auto id) { return update(id, false, given); }, Want::Old},
      {"update unsold from unsold", false, [&](auto id) { return update(id, false, std::nullopt); }, Want::Old},
      {"set sold replaces time", true, [&](auto id) { return store().SetVehicleSold(id, true, user_); }, Want::Now},
      {"set unsold keeps time", true, [&](auto id) { return store().SetVehicleSold(id, false, user_); }, Want::Old},
      {"reset to newest sold row", true, [&](auto id) { return store().ResetVehicleSoldAt(id); }, Want::LogTime},
      {"reset without sold row", false, [&](auto id) { return store().ResetVehicleSoldAt(id); }, Want::Null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = addVehicle(model_, color_, "lagernd", c.start_sold);
    const std::string sid = std::to_string(id);
    // Unsold vehicles get the old time as well, so the cases can tell keeping it from clearing or
    // replacing it.
    sql("UPDATE vehicles SET sold_at = ? WHERE id = ?", {kOld, sid});
    // Two sold rows at known times; the reset must pick the newer one.
    sql("INSERT INTO vehicle_audit_log (vehicle_id, action, field, old_value, new_value, changed_at) "
        "VALUES (?, 'sold', 'sold', '0', '1', '2023-01-02 03:04:05'), (?, 'sold', 'sold', '1', '0', '2023-06-01 00:00:00')",
        {sid, sid});
    // Creating a sold vehicle logs a sale stamped with the current time. The update moves that row
    // to February 2023, picking it by changed_at > '2024', so it is newer than the inserted sale
    // of January 2023. The row of June 2023 is newer still but logs an un-sell (new value '0'), so
    // a reset that ignored the new value would pick the wrong time. For an unsold start the sale
    // rows are removed, and the reset finds none.
    if (c.start_sold)
      sql("UPDATE vehicle_audit_log SET changed_at = '2023-02-03 04:05:06' WHERE vehicle_id = ? AND action = 'sold' "
          "AND new_value = '1' AND changed_at > '2024'",
          {sid});
    else
      sql("DELETE FROM vehicle_audit_log WHERE vehicle_id = ? AND new_value = '1'", {sid});
    // The operation is bracketed by two clock readings, so a stamp of "now" can be checked without
    // a fixed clock.
    const Time before = Now();
    auto done = c.op(id);
    ASSERT_TRUE(done) << done.error().Message();
    const Time after = Now();
    // Read as raw text, because a parsed time would hide whether kOld was kept as it stood or
    // rewritten in the other form.
    const auto text = soldAtText(id);
    switch (c.want) {
      case Want::Given: EXPECT_EQ(text, "2024-03-01 08:00:00"); break;
      case Want::Old: EXPECT_EQ(text, kOld); break;
      case Want::Null: EXPECT_EQ(text, std::nullopt); break;
      case Want::LogTime: EXPECT_EQ(text, "2023-02-03 04:05:06"); break;
      case Want::Now: {
        ASSERT_TRUE(text);
        // "2024-05-01 10:00:00" has 19 characters. A trailing Z or a fraction would make the text
        // longer, though the time might still parse.
        EXPECT_EQ(text->size(), 19u) << *text;
        auto t = ParseUTC(*text);
        ASSERT_TRUE(t) << *text;
        EXPECT_GE(*t, before);
        EXPECT_LE(*t, after);
        break;
      }
    }
  }
}

// A vehicle already sold but without a sale time keeps having none: the update does not invent
// one, and so it stays out of the sales statistics as before.
TEST_F(VehicleStoreTest, UpdateOfSoldVehicleWithoutTimeKeepsNull) {
  // Contrast with an update that turns an unsold vehicle into a sold one without giving a time,
  // which does stamp the current time.
  const auto id = addVehicle(model_, color_, "lagernd", true);
  // Needed because creating a sold vehicle without a time already stamps one.
  sql("UPDATE vehicles SET sold_at = NULL WHERE id = ?", {std::to_string(id)});
  auto v = *store().VehicleByID(id);
  v.Notes = "geprüft";
  EXPECT_OK(store().UpdateVehicle(user_, v));
  EXPECT_EQ(soldAtText(id), std::nullopt);
}

// On creation a given time is stored as it is, even for an unsold vehicle, whereas an update to
// unsold ignores it. Without a time, a sold vehicle gets the current one and an unsold one gets
// none.
TEST_F(VehicleStoreTest, SaleTimeOnCreate) {
  const Time given = at("2024-03-01 08:00:00");
  const Time before = Now();
  const auto sold_now = addVehicle(model_, color_, "nicht_vorhanden", true);
  const auto sold_given = addVehicle(model_, color_, "lagernd", true, given);
  const auto unsold_given = addVehicle(model_, color_, "lagernd", false, given);
  const auto unsold = addVehicle(model_, color_, "lagernd");
  // A missing time becomes "?", which does not parse, so the next line reports it instead of the
  // test dereferencing an empty optional.
  auto now_time = ParseUTC(soldAtText(sold_now).value_or("?"));
  ASSERT_TRUE(now_time);
  EXPECT_GE(*now_time, before);
  EXPECT_LE(*now_time, Now());
  EXPECT_EQ(soldAtText(sold_given), "2024-03-01 08:00:00");
  EXPECT_EQ(soldAtText(unsold_given), "2024-03-01 08:00:00");
  EXPECT_EQ(soldAtText(unsold), std::nullopt);
}

TEST_F(VehicleStoreTest, FailuresRollBackAndWriteNothing) {
  // Only the colour is set. The store refuses this with its own message, while the two cases after
  // it get as far as the database constraints.
  domain::Vehicle no_model;
  no_model.ColorID = color_;
  auto r = store().CreateVehicle(user_, no_model);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Modell und Farbe sind erforderlich");

  domain::Vehicle bad_status;
  // Model and colour are valid here, so the refusal comes from the CHECK constraint on the status.
  bad_status.ModelID = model_, bad_status.ColorID = color_, bad_status.LifecycleStatus = "verkauft";
  r = store().CreateVehicle(user_, bad_status);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("CHECK"));

  domain::Vehicle bad_model;
  // The status is valid and the model id has no row, which leaves the foreign key as the reason
  // for the refusal.
  bad_model.ModelID = 9999, bad_model.ColorID = color_, bad_model.LifecycleStatus = "lagernd";
  r = store().CreateVehicle(user_, bad_model);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("FOREIGN KEY"));
  // Both tables are still empty after the three refused creations, so neither a vehicle nor a
  // create row was left half written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log"), 0);

  // A refused status change leaves no log row behind.
  const auto id = addVehicle(model_, color_);
  EXPECT_FALSE(store().SetVehicleLifecycle(id, "verkauft", user_));
  auto v = *store().VehicleByID(id);
  // Pairs a missing model with a valid new status: the update must fail as a whole, without
  // storing or logging the status.
  v.ModelID = 0;
  v.LifecycleStatus = "lagernd";
  EXPECT_FALSE(store().UpdateVehicle(user_, v));
  // The one row is the create row, as a default vehicle is unsold and "nicht_vorhanden".
  EXPECT_EQ(logRows(id).size(), 1u);
  EXPECT_EQ(store().VehicleByID(id)->LifecycleStatus, "nicht_vorhanden");

  // Unknown ids: the no-rows error from the writers that read first.
  domain::Vehicle ghost;
  ghost.ID = 4242, ghost.ModelID = model_, ghost.ColorID = color_, ghost.LifecycleStatus = "lagernd";
  EXPECT_TRUE(store().UpdateVehicle(user_, ghost).error().Is(Error::Kind::NoRows));
  EXPECT_TRUE(store().SetVehicleLifecycle(4242, "lagernd", user_).error().Is(Error::Kind::NoRows));
  EXPECT_TRUE(store().SetVehicleSold(4242, true, user_).error().Is(Error::Kind::NoRows));
  // Reset and delete report success for an unknown id, so a caller cannot learn from them whether
  // the vehicle existed.
  EXPECT_OK(store().ResetVehicleSoldAt(4242));
  EXPECT_OK(store().DeleteVehicle(4242));
}

// Three rows from two users, oldest first. The log must outlive the user who made an entry, but
// not the vehicle it belongs to.
TEST_F(VehicleStoreTest, AuditLogShowsSystemForDeletedUsersAndGoesWithTheVehicle) {
  const auto gone = addUser("gone");
  const auto id = addVehicle(model_, color_);
  EXPECT_OK(store().SetVehicleLifecycle(id, "bestellt", gone));
  EXPECT_OK(store().SetVehicleSold(id, true, user_));
  // Deleted after the status change was logged. That row stays in the log, with "System" in place
  // of the name.
  EXPECT_OK(store().DeleteUser(gone));

  auto log = store().VehicleAuditLog(id);
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].Action, "create");
  EXPECT_EQ((*log)[0].Username, "tester");
  EXPECT_EQ((*log)[1].Action, "lifecycle");
  EXPECT_EQ((*log)[1].Username, "System");
  EXPECT_EQ((*log)[1].OldValue, "nicht_vorhanden");
  EXPECT_EQ((*log)[1].NewValue, "bestellt");
  EXPECT_EQ((*log)[2].Field, "sold");
  EXPECT_EQ((*log)[2].VehicleID, id);
  EXPECT_LE(std::chrono::abs((*log)[2].ChangedAt - Now()), std::chrono::seconds(5));

  // An unknown vehicle yields an empty log rather than an error.
  EXPECT_THAT(*store().VehicleAuditLog(9999), IsEmpty());
  EXPECT_OK(store().DeleteVehicle(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log"), 0);
}

}  // namespace
}  // namespace orvex::store
