/*
 * Table-driven checks of how the domain types answer permission, status and pin questions, with no
 * database behind them. The status and vehicle tables hang together: an unsold vehicle's pin takes
 * its status colour, while a sale overrides it.
 */
#include "domain/domain.h"

#include <gtest/gtest.h>

namespace orvex::domain {
namespace {

TEST(UserHas, AdminBypassIsExactAndCaseSensitive) {
  User admin;
  admin.Role = "admin";
  EXPECT_TRUE(admin.IsAdmin());
  EXPECT_TRUE(admin.Has("inventory.write"));
  // Permissions is empty for this user, so a key that nobody granted can come back true here
  // through the role alone.
  EXPECT_TRUE(admin.Has("no.such.key"));

  User other_case;
  other_case.Role = "Admin";
  other_case.Permissions["inventory.read"] = true;
  EXPECT_FALSE(other_case.IsAdmin());
  EXPECT_TRUE(other_case.Has("inventory.read"));
  EXPECT_FALSE(other_case.Has("inventory.write"));

  User denied;
  denied.Role = "user";
  // A key that is present with the value false counts as not granted, so Has must look at the
  // stored value and not just at the key.
  denied.Permissions["users.manage"] = false;
  EXPECT_FALSE(denied.Has("users.manage"));
}

TEST(LifecycleStatus, LabelAndColor) {
  struct Case {
    std::string_view status, label, color;
  };
  const Case cases[] = {
      {"nicht_vorhanden", "Nicht vorhanden", ""},
      {"bestellt", "Bestellt", "rot"},
      {"lagernd", "Lagernd", "schwarz"},
      {"vorfuehrer", "Vorführer", "blau"},
      {"", "", ""},
      {"verkauft", "verkauft", ""},
      {"Lagernd", "Lagernd", ""},  // unknown: raw text, no colour
  };
  for (const auto& c : cases) {
    LifecycleStatus s(c.status);
    EXPECT_EQ(s.Label(), c.label) << c.status;
    EXPECT_EQ(s.Color(), c.color) << c.status;
  }
  ASSERT_EQ(AllLifecycles.size(), 4u);
  EXPECT_EQ(AllLifecycles.front(), "nicht_vorhanden");
  EXPECT_EQ(AllLifecycles.back(), "vorfuehrer");
}

TEST(Vehicle, PinColorAndAlarm) {
  struct Case {
    bool sold;
    std::string_view status, pin;
    bool alarm;
  };
  // A sale turns the pin gelb even for an unknown status. Sold together with nicht_vorhanden is
  // the exception, rot-gelb, and the one row that raises the alarm.
  const Case cases[] = {
      {true, "nicht_vorhanden", "rot-gelb", true},
      {true, "lagernd", "gelb", false},
      {true, "bestellt", "gelb", false},
      {true, "unbekannt", "gelb", false},
      {false, "bestellt", "rot", false},
      {false, "lagernd", "schwarz", false},
      {false, "vorfuehrer", "blau", false},
      {false, "nicht_vorhanden", "", false},
      {false, "unbekannt", "", false},
  };
  for (const auto& c : cases) {
    Vehicle v;
    v.Sold = c.sold;
    v.LifecycleStatus = c.status;
    EXPECT_EQ(v.PinColor(), c.pin) << c.sold << " " << c.status;
    EXPECT_EQ(v.IsAlarm(), c.alarm) << c.sold << " " << c.status;
  }
}

}  // namespace
}  // namespace orvex::domain
