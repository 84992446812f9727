#pragma once
// A migrated database in a fresh temporary folder with a Store over it, plus small helpers to
// build master data and to look at rows the Store's API does not return.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "store/store.h"

namespace orvex::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = db::Open((dir_ / "test.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    auto migrated = db::Migrate(*db);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    db_ = *db;
    store_.emplace(db_);
    user_ = addUser("tester");
  }

  void TearDown() override {
    store_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Store& store() { return *store_; }

  // Runs one statement with text parameters, failing the test on error.
  void sql(std::string_view text, const std::vector<std::string>& args = {}) {
    auto lease = db_->Borrow();
    ASSERT_TRUE(lease) << lease.error().Message();
    auto st = (*lease)->Prepare(text);
    ASSERT_TRUE(st) << st.error().Message();
    for (std::size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i + 1), args[i]);
    auto done = st->Exec();
    ASSERT_TRUE(done) << text << ": " << done.error().Message();
  }

  // The first column of the first row as text (nullopt for NULL or no row).
  std::optional<std::string> scalar(std::string_view text, const std::vector<std::string>& args = {}) {
    auto lease = db_->Borrow();
    EXPECT_TRUE(lease);
    auto st = (*lease)->Prepare(text);
    EXPECT_TRUE(st) << st.error().Message();
    for (std::size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i + 1), args[i]);
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().Message();
    if (!row || !*row) return std::nullopt;
    return st->OptText(0);
  }

  std::int64_t count(std::string_view text, const std::vector<std::string>& args = {}) {
    return std::stoll(scalar(text, args).value_or("0"));
  }

  std::int64_t addUser(const std::string& name, const std::string& role = "user") {
    auto created = store().CreateUser(name, "hash", role);
    EXPECT_TRUE(created) << created.error().Message();
    return std::stoll(*scalar("SELECT id FROM users WHERE username = ?", {name}));
  }
  std::int64_t addManufacturer(const std::string& name) {
    EXPECT_TRUE(store().CreateManufacturer(name));
    return std::stoll(*scalar("SELECT id FROM manufacturers WHERE name = ?", {name}));
  }
  std::int64_t addModel(std::int64_t manufacturer, const std::string& name) {
    EXPECT_TRUE(store().CreateModel(manufacturer, name));
    return std::stoll(*scalar("SELECT id FROM models WHERE manufacturer_id = ? AND name = ?",
                              {std::to_string(manufacturer), name}));
  }
  std::int64_t addColor(const std::string& name) {
    EXPECT_TRUE(store().CreateColor(name));
    return std::stoll(*scalar("SELECT id FROM colors WHERE name = ?", {name}));
  }
  // Creates a vehicle and returns its id (the newest row).
  std::int64_t addVehicle(std::int64_t model, std::int64_t color, std::string_view status = "nicht_vorhanden",
                          bool sold = false, std::optional<Time> sold_at = std::nullopt,
                          std::string notes = "") {
    domain::Vehicle v;
    v.ModelID = model;
    v.ColorID = color;
    v.LifecycleStatus = status;
    v.Sold = sold;
    v.SoldAt = sold_at;
    v.Notes = std::move(notes);
    auto created = store().CreateVehicle(user_, v);
    EXPECT_TRUE(created) << created.error().Message();
    return count("SELECT MAX(id) FROM vehicles");
  }
  std::optional<std::string> soldAtText(std::int64_t id) {
    return scalar("SELECT sold_at FROM vehicles WHERE id = ?", {std::to_string(id)});
  }

  // The vehicle's change-log rows as "action field old new" lines, in insertion order.
  std::vector<std::string> logRows(std::int64_t vehicle) {
    std::vector<std::string> out;
    auto lease = db_->Borrow();
    auto st = (*lease)->Prepare(
        "SELECT action, field, old_value, new_value FROM vehicle_audit_log WHERE vehicle_id = ? "
        "ORDER BY id");
    st->Bind(1, vehicle);
    while (*st->Step())
      out.push_back(st->Text(0) + " " + st->Text(1) + " " + st->Text(2) + " " + st->Text(3));
    return out;
  }

  std::filesystem::path dir_;
  db::DB db_;
  std::optional<Store> store_;
  std::int64_t user_ = 0;
};

// Expects a Status/Result to hold a value, printing the error otherwise.
#define EXPECT_OK(expr)                                                  \
  do {                                                                   \
    auto&& ok_r_ = (expr);                                               \
    EXPECT_TRUE(ok_r_) << #expr << ": " << ok_r_.error().Message();      \
  } while (0)

}  // namespace orvex::store::testing
