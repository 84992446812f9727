/*
 * Checks roles with their permission keys, user accounts and the audit log. Roles are referred to
 * by name, so a user can only be given a role that exists, and a role in use cannot be deleted.
 * Failing writes are followed by a read that shows the earlier state is still there. The fixture
 * has already added the user "tester" with the role "user", which therefore turns up in the lists
 * and counts below.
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

// Gives lines such as "Aushilfe custom 2": name, kind of role and number of users holding it.
std::string roleLine(const domain::Role& r) {
  return r.Name + (r.IsSystem ? " system " : " custom ") + std::to_string(r.Users);
}

TEST_F(StoreTest, RolesListSystemRolesFirstWithUserCounts) {
  const std::vector<std::string> keys = {"inventory.read"};
  EXPECT_OK(store().CreateRole("Aushilfe", keys));
  // Created before "Betrieb" so that the expected order of the custom roles differs from the order
  // of creation.
  EXPECT_OK(store().CreateRole("Zentrale", {}));
  EXPECT_OK(store().CreateRole("Betrieb", {}));
  addUser("a1", "Aushilfe");
  addUser("a2", "Aushilfe");
  addUser("boss", "admin");
  auto roles = store().Roles();
  ASSERT_TRUE(roles) << roles.error().Message();
  std::vector<std::string> lines;
  for (const auto& r : *roles) lines.push_back(roleLine(r));
  EXPECT_THAT(lines, ElementsAre("admin system 1", "user system 1", "Aushilfe custom 2",
                                 "Betrieb custom 0", "Zentrale custom 0"));
  EXPECT_TRUE(*store().RoleExists("Aushilfe"));
  // Role names are matched with their case, unlike the sorting of names, which ignores it.
  EXPECT_FALSE(*store().RoleExists("aushilfe"));
}

TEST_F(StoreTest, CreateRoleFailuresWriteNothing) {
  const std::vector<std::string> keys = {"masterdata.read", "inventory.read"};
  auto empty = store().CreateRole("", keys);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Rollenname darf nicht leer sein");

  EXPECT_FALSE(store().CreateRole("user", keys));  // exists: primary key
  // The existing role keeps its own set. Had the keys been written in spite of the failure,
  // "masterdata.read" would appear here.
  EXPECT_THAT(*store().RolePermissions("user"), ElementsAre("inventory.read", "inventory.write"));

  // A duplicate key fails on the second insert; the role itself is rolled back too.
  const std::vector<std::string> dup = {"inventory.read", "inventory.read"};
  EXPECT_FALSE(store().CreateRole("Doppelt", dup));
  EXPECT_FALSE(*store().RoleExists("Doppelt"));
  // No role has been added successfully so far, so 8 is the number of rows the migration brings. A
  // leftover from "Doppelt" would make it 9.
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions"), 8);

  EXPECT_OK(store().CreateRole("Neu", keys));
  // The keys were passed in the opposite order; they are read back sorted.
  EXPECT_THAT(*store().RolePermissions("Neu"), ElementsAre("inventory.read", "masterdata.read"));
}

TEST_F(StoreTest, SetRolePermissionsReplacesTheSet) {
  EXPECT_OK(store().CreateRole("R", std::vector<std::string>{"inventory.read", "users.manage"}));
  // The new set shares no key with the old one, so a merge instead of a replacement would leave
  // four keys. "custom.key" also shows that free-form keys are accepted.
  EXPECT_OK(store().SetRolePermissions("R", std::vector<std::string>{"roles.manage", "custom.key"}));
  EXPECT_THAT(*store().RolePermissions("R"), ElementsAre("custom.key", "roles.manage"));
  EXPECT_OK(store().SetRolePermissions("R", {}));
  EXPECT_THAT(*store().RolePermissions("R"), IsEmpty());
  // A failing insert keeps the old set.
  EXPECT_OK(store().SetRolePermissions("R", std::vector<std::string>{"a"}));
  // The first "b" can be inserted and the second collides. Reading "a" afterwards proves that both
  // the removal of the old set and the first insert were undone.
  EXPECT_FALSE(store().SetRolePermissions("R", std::vector<std::string>{"b", "b"}));
  EXPECT_THAT(*store().RolePermissions("R"), ElementsAre("a"));
}

TEST_F(StoreTest, DeleteRoleRules) {
  EXPECT_OK(store().CreateRole("Belegt", std::vector<std::string>{"inventory.read"}));
  EXPECT_OK(store().CreateRole("Frei", std::vector<std::string>{"inventory.read"}));
  // This user is the only difference between "Belegt" and "Frei", so it alone explains why one is
  // refused.
  addUser("b", "Belegt");
  struct Case {
    const char* role;
    const char* message;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"user", "Systemrolle kann nicht gelöscht werden"},
      {"admin", "Systemrolle kann nicht gelöscht werden"},
      {"Belegt", "Rolle ist noch Benutzern zugewiesen"},
      {"Frei", nullptr},
  };
  // The role "user" is held by tester, yet the expected message is the one for system roles, so
  // that rule takes precedence over the check for assigned users.
  for (const auto& c : cases) {
    auto r = store().DeleteRole(c.role);
    if (c.message) {
      ASSERT_FALSE(r) << c.role;
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
  auto unknown = store().DeleteRole("Nie");
  ASSERT_FALSE(unknown);
  // An unknown role is an error of kind NoRows, unlike the deletion of an unknown user, which
  // succeeds.
  EXPECT_TRUE(unknown.error().Is(Error::Kind::NoRows));
  EXPECT_FALSE(*store().RoleExists("Frei"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM role_permissions WHERE role_name = 'Frei'"), 0);
}

TEST_F(StoreTest, UsersInGermanOrderAndUpdates) {
  const auto z = addUser("Zora");
  addUser("anna");
  addUser("Änne");
  auto users = store().Users();
  ASSERT_TRUE(users) << users.error().Message();
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.Username + ":" + u.Role);
  // Ä sorts like A, which puts "Änne" right after "anna" and before "tester".
  EXPECT_THAT(names, ElementsAre("anna:user", "Änne:user", "tester:user", "Zora:user"));
  // A hash was stored for this user, but the list leaves it out.
  EXPECT_TRUE((*users)[3].PasswordHash.empty());
  // Allows a few seconds between the insert and this check; index 3 is Zora, the last in the order
  // above.
  EXPECT_LE(std::chrono::abs((*users)[3].CreatedAt - Now()), std::chrono::seconds(5));

  EXPECT_FALSE(store().CreateUser("Zora", "h", "user"));     // unique name
  EXPECT_FALSE(store().CreateUser("Neu", "h", "Phantom"));   // unknown role
  EXPECT_OK(store().UpdateUserPassword(z, "newhash"));
  EXPECT_OK(store().UpdateUserRole(z, "admin"));
  EXPECT_FALSE(store().UpdateUserRole(z, "Phantom"));
  // Reads both columns at once; "admin" also shows that the refused change to "Phantom" left the
  // role alone.
  EXPECT_EQ(scalar("SELECT password_hash || ' ' || role FROM users WHERE id = ?", {std::to_string(z)}),
            "newhash admin");
}

// The user's history stays without a user; sessions and passkeys go with the account.
TEST_F(StoreTest, DeleteUserDetachesRowsWithoutDeleteRule) {
  const auto leaver = addUser("leaver");
  const auto id = std::to_string(leaver);
  const auto model = addModel(1, "L");
  domain::Vehicle v;
  v.ModelID = model, v.ColorID = 1, v.LifecycleStatus = "lagernd";
  // A new vehicle with the status "lagernd" writes two change-log rows under the leaver's name,
  // which is the 2 expected further down.
  EXPECT_OK(store().CreateVehicle(leaver, v));
  EXPECT_OK(store().LogAudit(leaver, "login_success", "user", leaver));
  sql("INSERT INTO inventory (business_year, model_id, color_id, updated_by) VALUES (2024, ?, 1, ?)",
      {std::to_string(model), id});
  // The expiry lies far in the future, so the session can only disappear because its user is
  // deleted.
  sql("INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES ('s1', ?, '2999-01-01 00:00:00', 't')", {id});
  sql("INSERT INTO webauthn_credentials (id, user_id, name, data) VALUES ('c1', ?, 'key', '{}')", {id});
  // Another user's rows must stay untouched.
  EXPECT_OK(store().LogAudit(user_, "login_success", "user", user_));

  EXPECT_OK(store().DeleteUser(leaver));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ?", {id}), 0);
  // Only user_id is cleared. The entity_id still holds the old id, so the entry can be found by
  // it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id IS NULL AND entity_id = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id = ?", {std::to_string(user_)}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles WHERE updated_by IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE updated_by IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log WHERE user_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_credentials"), 0);
  // The vehicle is the first in a fresh database and so has id 1. A log row without a user is
  // shown under the name "System".
  EXPECT_EQ(store().VehicleAuditLog(1)->at(0).Username, "System");
  EXPECT_OK(store().DeleteUser(9999));  // unknown id: nothing to do
}

TEST_F(StoreTest, LogAuditStoresUserZeroAsNull) {
  // Zero is turned into NULL only for the user; as entity id it is stored as 0.
  EXPECT_OK(store().LogAudit(user_, "backup_created", "system", 0));
  EXPECT_OK(store().LogAudit(0, "login_failure", "user", 0));
  // The inner query fixes the order of the joined rows. COALESCE is needed because NULL makes the
  // whole concatenation NULL, and group_concat would then skip that row. The final 1 in each part
  // means that diff_json is NULL.
  EXPECT_EQ(scalar("SELECT group_concat(COALESCE(user_id, 'NULL') || ' ' || action || ' ' || entity || ' ' || "
                   "entity_id || ' ' || (diff_json IS NULL), '|') FROM (SELECT * FROM audit_log ORDER BY id)"),
            std::to_string(user_) + " backup_created system 0 1|NULL login_failure user 0 1");
}

}  // namespace
}  // namespace orvex::store
