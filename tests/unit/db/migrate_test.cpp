/*
 * Checks how SQL scripts are applied to a database and what schema the embedded ones leave behind.
 * Migrate runs the embedded set and migrateFiles a given list; both go by name, skip what
 * schema_migrations already records and stop at the first failure. Some tests call the two
 * single-script runners directly to reach their error paths. Where a test must know whether a
 * script ran again, it first sets applied_at to an old date, since a new record would carry
 * another one.
 */
#include "db/migrate_internal.h"

#include <regex>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "db_test_util.h"

namespace orvex::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::MustExec;
using testing::MustOpen;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

// Kept in name order, which is also the order of application, because the tests compare it element
// by element and take its first entries as a slice. An added script belongs here too.
const std::vector<std::string> kAllMigrations = {
    "0001_init.sql",     "0002_roles.sql",    "0003_csrf.sql",
    "0004_passkeys.sql", "0005_vehicles.sql", "0006_audit.sql",
    "0007_vin_stock.sql",
};

// The embedded scripts whose names come before `stop` (exclusive).
std::vector<EmbeddedFile> scriptsBefore(std::string_view stop) {
  // Names are compared as text. "0004_passkeys.sql" sorts before "0005", but "0005_vehicles.sql"
  // sorts after it because it is longer with the same start. So "0005" selects the first four
  // scripts.
  std::vector<EmbeddedFile> out;
  for (const auto& f : MigrationFiles())
    if (f.name < stop) out.push_back(f);
  return out;
}

// Sorted by name, so the result can be compared directly with kAllMigrations whatever order the
// rows were written in.
std::vector<std::string> recorded(const DB& db) {
  return Rows(db, "SELECT name FROM schema_migrations ORDER BY name");
}

TEST(KnownMigrationsTest, AreTheSevenScripts) {
  auto names = KnownMigrations();
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(*names, ElementsAreArray(kAllMigrations));
}

TEST(MigrateTest, FreshDatabaseGetsAllOnceAndASecondRunChangesNothing) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  auto st = Migrate(db);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(recorded(db), kAllMigrations);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM schema_migrations WHERE applied_at IS NULL"), "0");

  // Re-running any script would fail on its CREATE TABLE or duplicate seed rows.
  MustExec(db, "UPDATE schema_migrations SET applied_at = '2000-01-01 00:00:00'");
  st = Migrate(db);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(recorded(db), kAllMigrations);
  // A script recorded a second time would carry the current time instead of the old date, so a
  // count of 0 means no record was renewed.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM schema_migrations WHERE applied_at <> '2000-01-01 00:00:00'"), "0");
  // Seed rows inserted twice would give 12 here.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM manufacturers"), "6");
}

TEST(MigrateTest, DatabaseWithFourScriptsGetsTheRestOnly) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  // Builds the state of an older installation by running only the first four embedded scripts.
  ASSERT_TRUE(migrateFiles(db, scriptsBefore("0005")).has_value());
  EXPECT_EQ(recorded(db), std::vector<std::string>(kAllMigrations.begin(), kAllMigrations.begin() + 4));
  // Confirms the starting point: without this, the later check on the vehicles table could pass
  // although the second run did nothing.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'vehicles'"), "0");
  // Marks the four existing records, so that they can be told from the ones the next run adds.
  MustExec(db, "UPDATE schema_migrations SET applied_at = '2000-01-01 00:00:00'");

  auto st = Migrate(db);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(recorded(db), kAllMigrations);
  // Only the four scripts from the first run still have the old date. A missing name would mean
  // its script was recorded anew, an extra one that a new script got a wrong date.
  EXPECT_THAT(Rows(db, "SELECT name FROM schema_migrations WHERE applied_at = '2000-01-01 00:00:00' ORDER BY name"),
              ElementsAre("0001_init.sql", "0002_roles.sql", "0003_csrf.sql", "0004_passkeys.sql"));
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM pragma_table_info('vehicles') WHERE name = 'sold_at'"), "1");
}

// Both runners: a script whose second statement fails leaves neither its first statement nor
// a row behind, and the error names the script.
TEST(MigrateTest, FailingScriptLeavesNoTrace) {
  using Runner = Status (*)(const DB&, std::string_view, std::string_view);
  // The pair type is written out so that both functions become the same pointer type and one loop
  // can run them.
  for (auto [label, runner] : {std::pair<const char*, Runner>{"runMigration", runMigration},
                               std::pair<const char*, Runner>{"runMigrationNoFK", runMigrationNoFK}}) {
    SCOPED_TRACE(label);
    // Created inside the loop, so the second runner starts with a new database and cannot profit
    // from what the first left.
    TempDir dir;
    auto db = MustOpen(dir.File("orvex.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(Migrate(db).has_value());
    // The first statement is valid and the second is not, so a table is already created when the
    // failure comes and has to be undone.
    auto st = runner(db, "0007_broken.sql",
                     "CREATE TABLE half_done (x);\nINSERT INTO no_such_table VALUES (1);");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "migration 0007_broken.sql: no such table: no_such_table");
    // The script's name is put in front of the message, while the original SQLite error stays
    // reachable as the cause.
    ASSERT_NE(st.error().Cause(), nullptr);
    EXPECT_EQ(st.error().Cause()->Message(), "no such table: no_such_table");
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), "0");
    EXPECT_EQ(recorded(db), kAllMigrations);
    // Matters most for runMigrationNoFK, which has to restore enforcement on the way out of a
    // failure as well as after success.
    EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1");
  }
}

// A failing script ends the run: the scripts before it stay, the ones after it are not tried.
TEST(MigrateTest, FailureStopsTheRunAndKeepsEarlierScripts) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  // Listed out of order on purpose. In the given order c_after.sql would run first and its table
  // would exist at the end. The text file checks the filter: its content is not SQL and would fail
  // if it were run.
  const std::vector<EmbeddedFile> files = {
      {"c_after.sql", "CREATE TABLE after_failure (x);"},
      {"a_first.sql", "CREATE TABLE first (x);"},
      {"b_fails.sql", "CREATE TABLE b (x); SELECT * FROM nowhere;"},
      {"readme.txt", "not a migration"},
  };
  auto st = migrateFiles(db, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "migration b_fails.sql: no such table: nowhere");
  EXPECT_THAT(recorded(db), ElementsAre("a_first.sql"));
  // One of the three tables remains, "first". Table "b" was created and then rolled back with its
  // script, and "after_failure" was never reached.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('first', 'b', 'after_failure')"), "1");
}

// The marked script runs with enforcement off, and the connection that ran it has it on again.
TEST(MigrateTest, ForeignKeysAreOnAgainOnTheConnectionThatRanTheMarkedScript) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  // Stops after the first script, so that the marked one still has to run in the Migrate call
  // below.
  ASSERT_TRUE(migrateFiles(db, scriptsBefore("0002")).has_value());
  // The handle serves only to recognise the connection again later.
  sqlite3* raw = nullptr;
  {
    auto lease = db->Borrow();
    ASSERT_TRUE(lease.has_value());
    raw = (*lease)->Raw();
  }
  // SQLite ignores a change of foreign_keys inside a transaction, so enforcement has to be
  // switched off before the script's transaction and on again after it.
  ASSERT_TRUE(Migrate(db).has_value());
  auto lease = db->Borrow();
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ((*lease)->Raw(), raw) << "the pool should hand back its one idle connection";
  auto fk = (*lease)->Prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.has_value());
  ASSERT_TRUE(fk->Step().value_or(false));
  EXPECT_EQ(fk->Int(0), 1);
}

// Violations left by a marked script are found after the commit: the script stays recorded.
TEST(MigrateTest, ViolationsAfterAMarkedScriptAreReported) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db).has_value());
  // No user 999 exists, so the session is an orphan. The marker in the first row of the script
  // lets the insert through by turning enforcement off.
  const std::vector<EmbeddedFile> files = {
      {"0007_orphan.sql",
       "-- +disable-foreign-keys\n"
       "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s', 999, '2030-01-01 00:00:00');"},
  };
  auto st = migrateFiles(db, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "migration 0007_orphan.sql: foreign key integrity check failed after rebuild");
  // The error comes after the commit, so the record stays although the call failed.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM schema_migrations WHERE name = '0007_orphan.sql'"), "1");
  EXPECT_TRUE(migrateFiles(db, files).has_value());  // not run a second time
}

// Without the marker the same orphan insert is refused by the enforced foreign key.
TEST(MigrateTest, UnmarkedScriptsRunWithForeignKeysEnforced) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db).has_value());
  // Calls the enforcing runner directly. SQLite refuses the row during the insert itself, so here
  // the failure comes before a commit, unlike in the marked case.
  auto st = runMigration(db, "0007_orphan.sql",
                         "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s', 999, '2030-01-01');");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "migration 0007_orphan.sql: FOREIGN KEY constraint failed");
}

// An installation that only ever ran 0001 keeps its users and logged-in sessions through the
// rebuild of "users", and every session gets its own CSRF token.
TEST(MigrateTest, UsersAndSessionsSurviveTheRoleRebuild) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  // Leaves only the first script applied, which is the state the old installation is meant to
  // have.
  ASSERT_TRUE(migrateFiles(db, scriptsBefore("0002")).has_value());
  // The ids 3 and 7 leave gaps and the dates are given explicitly, so a rebuild that renumbers
  // users or falls back to default timestamps shows up in the comparison. User 7 is also named by
  // two sessions and the inventory row.
  MustExec(db, R"sql(
    INSERT INTO users (id, username, password_hash, role, created_at) VALUES
      (3, 'chef', '$2a$12$hashchef', 'admin', '2024-01-02 03:04:05'),
      (7, 'verkauf', '$2a$12$hashverkauf', 'user', '2024-02-03 04:05:06');
    INSERT INTO sessions (id, user_id, expires_at, created_at) VALUES
      ('sess-a', 3, '2030-01-01 00:00:00', '2024-03-01 10:00:00'),
      ('sess-b', 7, '2030-01-02 00:00:00', '2024-03-01 11:00:00'),
      ('sess-c', 7, '2030-01-03 00:00:00', '2024-03-01 12:00:00');
    INSERT INTO audit_log (user_id, action, entity) VALUES (3, 'login', 'user');
    INSERT INTO models (id, manufacturer_id, name) VALUES (1, 1, 'M1');
    INSERT INTO inventory (business_year, model_id, color_id, updated_by) VALUES (2024, 1, 1, 7);
  )sql");
  // The columns are named one by one, so that a column added by a later script does not make the
  // two results differ.
  const auto users_before = Rows(db, "SELECT id, username, password_hash, role, created_at FROM users ORDER BY id");
  const auto sessions_before = Rows(db, "SELECT id, user_id, expires_at, created_at FROM sessions ORDER BY id");

  auto st = Migrate(db);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  EXPECT_EQ(Rows(db, "SELECT id, username, password_hash, role, created_at FROM users ORDER BY id"), users_before);
  // With enforcement on, dropping a table in SQLite first deletes its rows, and the cascade would
  // take the sessions along. Unchanged sessions show that the rebuild did not set this off.
  EXPECT_EQ(Rows(db, "SELECT id, user_id, expires_at, created_at FROM sessions ORDER BY id"), sessions_before);
  const auto tokens = Rows(db, "SELECT csrf_token FROM sessions");
  ASSERT_EQ(tokens.size(), 3u);
  // 64 hexadecimal digits stand for 32 bytes.
  for (const auto& t : tokens) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
  // A set drops duplicates, so three entries mean three different tokens. One value computed once
  // and given to all sessions would leave a single entry.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 3u);
  EXPECT_TRUE(Rows(db, "PRAGMA foreign_key_check").empty());
  // users.role now points at roles, and the sessions' cascade still works after the rename.
  EXPECT_THAT(Rows(db, "SELECT \"table\", \"from\", \"to\", on_update FROM pragma_foreign_key_list('users')"),
              ElementsAre("roles|role|name|CASCADE"));
  EXPECT_EQ(Scalar(db, "SELECT updated_by FROM inventory"), "7");
  // The inventory row refers to user 7 and is removed first. Deleting the user must then take
  // sess-b and sess-c with it, while sess-a belongs to user 3 and stays.
  MustExec(db, "DELETE FROM inventory; DELETE FROM users WHERE id = 7;");
  EXPECT_THAT(Rows(db, "SELECT id FROM sessions"), ElementsAre("sess-a"));
}

TEST(SchemaTest, FreshDatabaseHasTheTablesIndexesAndSeedRows) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db).has_value());

  // The list is complete, so an added table must be entered here. sqlite_sequence is SQLite's own
  // and exists because some table uses AUTOINCREMENT.
  EXPECT_THAT(Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("audit_log", "colors", "inventory", "manufacturers", "model_colors", "models",
                          "role_permissions", "roles", "schema_migrations", "sessions", "sqlite_sequence",
                          "users", "vehicle_audit_log", "vehicles", "webauthn_credentials",
                          "webauthn_sessions"));
  // The names left out are indexes SQLite makes by itself for UNIQUE and PRIMARY KEY. Each
  // remaining one is paired with its table, so an index on the wrong table is noticed.
  EXPECT_THAT(Rows(db, "SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' "
                       "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
              ElementsAre("idx_inventory_model:inventory", "idx_inventory_year:inventory",
                          "idx_models_manufacturer:models", "idx_sessions_expires:sessions",
                          "idx_vaudit_date:vehicle_audit_log", "idx_vaudit_vehicle:vehicle_audit_log",
                          "idx_vehicles_color_id:vehicles", "idx_vehicles_in_stock:vehicles",
                          "idx_vehicles_lifecycle:vehicles", "idx_vehicles_model_id:vehicles",
                          "idx_vehicles_sold:vehicles", "idx_vehicles_vin:vehicles",
                          "webauthn_credentials_user_idx:webauthn_credentials"));

  // Column name, declared type, NOT NULL, default, primary-key position.
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  };
  // "username|TEXT|1|NULL|0" reads as a NOT NULL text column without default, outside the primary
  // key. Defaults appear as SQL text, so '' is an empty string, while a bare NULL means there is
  // none. Positions 1 and 2, as in role_permissions, show a key made of two columns.
  const Case cases[] = {
      {"users",
       {"id|INTEGER|0|NULL|1", "username|TEXT|1|NULL|0", "password_hash|TEXT|1|NULL|0",
        "role|TEXT|1|NULL|0", "created_at|TIMESTAMP|0|CURRENT_TIMESTAMP|0"}},
      {"sessions",
       {"id|TEXT|0|NULL|1", "user_id|INTEGER|1|NULL|0", "expires_at|TIMESTAMP|1|NULL|0",
        "created_at|TIMESTAMP|0|CURRENT_TIMESTAMP|0", "csrf_token|TEXT|1|''|0"}},
      {"vehicles",
       {"id|INTEGER|0|NULL|1", "model_id|INTEGER|1|NULL|0", "color_id|INTEGER|1|NULL|0",
        "lifecycle_status|TEXT|1|'nicht_vorhanden'|0", "sold|INTEGER|1|0|0", "notes|TEXT|1|''|0",
        "created_at|DATETIME|1|CURRENT_TIMESTAMP|0", "updated_at|DATETIME|1|CURRENT_TIMESTAMP|0",
        "updated_by|INTEGER|0|NULL|0", "sold_at|DATETIME|0|NULL|0", "vin|TEXT|0|NULL|0",
        "in_stock_at|DATETIME|0|NULL|0"}},
      {"vehicle_audit_log",
       {"id|INTEGER|0|NULL|1", "vehicle_id|INTEGER|1|NULL|0", "user_id|INTEGER|0|NULL|0",
        "action|TEXT|1|NULL|0", "field|TEXT|1|''|0", "old_value|TEXT|1|''|0", "new_value|TEXT|1|''|0",
        "changed_at|DATETIME|1|CURRENT_TIMESTAMP|0"}},
      {"role_permissions", {"role_name|TEXT|1|NULL|1", "permission|TEXT|1|NULL|2"}},
      {"model_colors", {"model_id|INTEGER|1|NULL|1", "color_id|INTEGER|1|NULL|2"}},
      {"webauthn_credentials",
       {"id|TEXT|0|NULL|1", "user_id|INTEGER|1|NULL|0", "name|TEXT|1|''|0", "data|TEXT|1|NULL|0",
        "created_at|TIMESTAMP|0|CURRENT_TIMESTAMP|0"}},
  };
  for (const auto& c : cases) {
    // "notnull" is quoted because it is a keyword in SQLite. The rows come in column order, so a
    // column moved to another place fails the comparison too.
    EXPECT_EQ(Rows(db, std::string("SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk "
                                   "FROM pragma_table_info('") + c.table + "')"),
              c.columns)
        << c.table;
  }

  // The ids are checked along with the names, since other rows refer to seed rows by id.
  EXPECT_THAT(Rows(db, "SELECT id, name FROM manufacturers ORDER BY id"),
              ElementsAre("1|Benda", "2|Voge", "3|Zontes", "4|Benelli", "5|Kymco", "6|Keeway"));
  EXPECT_THAT(Rows(db, "SELECT id, name FROM colors ORDER BY id"),
              ElementsAre("1|schwarz", "2|weiß", "3|rot", "4|blau", "5|grau", "6|grün", "7|silber"));
  EXPECT_THAT(Rows(db, "SELECT name, is_system FROM roles ORDER BY name"), ElementsAre("admin|1", "user|1"));
  EXPECT_THAT(Rows(db, "SELECT role_name, permission FROM role_permissions ORDER BY role_name, permission"),
              ElementsAre("admin|inventory.read", "admin|inventory.write", "admin|masterdata.read",
                          "admin|masterdata.write", "admin|roles.manage", "admin|users.manage",
                          "user|inventory.read", "user|inventory.write"));
}

// The delete rules the rest of the program relies on.
TEST(SchemaTest, ConstraintsAndDeleteRules) {
  TempDir dir;
  auto db = MustOpen(dir.File("orvex.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(db).has_value());
  // Vehicle 1 has color 1 and vehicle 2 has color 2. User 2 wrote both vehicle log rows and owns a
  // session and a credential, while user 1 appears only in audit_log. The deletes below depend on
  // this layout.
  MustExec(db, R"sql(
    INSERT INTO users (id, username, password_hash, role) VALUES (1, 'a', 'h', 'admin'), (2, 'b', 'h', 'user');
    INSERT INTO models (id, manufacturer_id, name) VALUES (1, 1, 'M1');
    INSERT INTO model_colors (model_id, color_id) VALUES (1, 1), (1, 2);
    INSERT INTO vehicles (id, model_id, color_id) VALUES (1, 1, 1), (2, 1, 2);
    INSERT INTO vehicle_audit_log (vehicle_id, user_id, action) VALUES (1, 2, 'create'), (2, 2, 'create');
    INSERT INTO sessions (id, user_id, expires_at) VALUES ('s2', 2, '2030-01-01 00:00:00');
    INSERT INTO webauthn_credentials (id, user_id, data) VALUES ('c2', 2, '{}');
    INSERT INTO audit_log (user_id, action, entity) VALUES (1, 'login', 'user');
  )sql");

  // Returns "ok" or SQLite's text, so one comparison covers both outcomes. Each call borrows a
  // connection and commits by itself, so the deletes build on one another and their order matters.
  auto exec = [&](std::string_view sql) -> std::string {
    auto conn = db->Borrow();
    if (!conn) return conn.error().Message();
    auto st = (*conn)->Exec(sql);
    return st ? "ok" : st.error().Message();
  };
  EXPECT_EQ(exec("INSERT INTO vehicles (model_id, color_id, lifecycle_status) VALUES (1, 1, 'verkauft')"),
            "CHECK constraint failed: lifecycle_status IN ('nicht_vorhanden', 'bestellt', 'lagernd', 'vorfuehrer')");
  EXPECT_EQ(exec("INSERT INTO users (username, password_hash, role) VALUES ('x', 'h', 'gast')"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(exec("DELETE FROM users WHERE id = 1"), "FOREIGN KEY constraint failed");  // audit_log
  EXPECT_EQ(exec("DELETE FROM models WHERE id = 1"), "FOREIGN KEY constraint failed");  // vehicles
  EXPECT_EQ(exec("DELETE FROM manufacturers WHERE id = 1"), "FOREIGN KEY constraint failed");
  // User 2 still has this role at this point; the role could not be tested this way after that
  // user is deleted.
  EXPECT_EQ(exec("DELETE FROM roles WHERE name = 'user'"), "FOREIGN KEY constraint failed");

  // The vehicle's log row goes with it, which leaves only the row of vehicle 2.
  EXPECT_EQ(exec("DELETE FROM vehicles WHERE id = 1"), "ok");
  EXPECT_THAT(Rows(db, "SELECT vehicle_id, user_id FROM vehicle_audit_log"), ElementsAre("2|2"));
  // Here the log row survives and only its user becomes NULL, so the vehicle's history outlives
  // the account. The session and the credential are deleted with the user.
  EXPECT_EQ(exec("DELETE FROM users WHERE id = 2"), "ok");
  EXPECT_THAT(Rows(db, "SELECT vehicle_id, user_id FROM vehicle_audit_log"), ElementsAre("2|NULL"));
  // Adding the two counts checks both tables in one value, because neither count can be negative.
  EXPECT_EQ(Scalar(db, "SELECT (SELECT count(*) FROM sessions) + (SELECT count(*) FROM webauthn_credentials)"), "0");
  EXPECT_EQ(exec("DELETE FROM colors WHERE id = 1"), "ok");  // its vehicle is gone already
  // The pairing of model 1 with color 1 disappeared together with the color, and the one with
  // color 2 stays.
  EXPECT_THAT(Rows(db, "SELECT color_id FROM model_colors"), ElementsAre("2"));

  // AUTOINCREMENT: a deleted vehicle's id is not handed out again.
  EXPECT_EQ(exec("DELETE FROM vehicles WHERE id = 2"), "ok");
  EXPECT_EQ(exec("INSERT INTO vehicles (model_id, color_id) VALUES (1, 2)"), "ok");
  // The table was empty before this insert, so without AUTOINCREMENT the new vehicle would have
  // received id 1 again.
  EXPECT_EQ(Scalar(db, "SELECT id FROM vehicles"), "3");
  // The role name cascades into users and permissions.
  EXPECT_EQ(exec("UPDATE roles SET name = 'chef' WHERE name = 'admin'"), "ok");
  EXPECT_EQ(Scalar(db, "SELECT role FROM users WHERE id = 1"), "chef");
  // All six permissions of the former admin role must have followed the new name.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM role_permissions WHERE role_name = 'chef'"), "6");
}

}  // namespace
}  // namespace orvex::db
