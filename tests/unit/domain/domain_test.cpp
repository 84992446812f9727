/*
 * Pins the domain rules for permissions, stock status, map pins and FIN checking as plain value
 * tests, with no database or fixture. Apart from the permission test, each test walks a local
 * table, sets up one object or call per row and streams the row's input into the failure message,
 * so a broken row can be found. The expected German labels, colour words and error texts are
 * compared literally, so rewording one breaks a test here.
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
  // A key that exists nowhere is still granted, so the admin answer cannot depend on the
  // Permissions map, which is empty here.
  EXPECT_TRUE(admin.Has("no.such.key"));

  User other_case;
  other_case.Role = "Admin";
  other_case.Permissions["inventory.read"] = true;
  EXPECT_FALSE(other_case.IsAdmin());
  EXPECT_TRUE(other_case.Has("inventory.read"));
  // With the bypass missed, a key absent from the map counts as denied.
  EXPECT_FALSE(other_case.Has("inventory.write"));

  User denied;
  denied.Role = "user";
  // An entry stored as false must deny too: the value decides, not the presence of the key.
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
  // ASSERT ends the test on a wrong size, before front() and back() are read.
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
  // A sale overrides the status colour: "bestellt" turns from "rot" to "gelb" once sold. Only sold
  // together with "nicht_vorhanden" raises the alarm, and unsold it has no pin colour at all.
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

// The FIN rule as the form applies it: what is refused, what is stored, when the check digit warns.
TEST(CheckVIN, Table) {
  struct Case {
    std::string input;
    std::string vin;          // the stored form
    std::string_view error;   // "" when accepted
    // False only for an accepted FIN whose check digit does not match; refused and empty input
    // reports true, so no warning is added to an error.
    bool check_digit_ok;
  };
  // The row with Ä has 17 characters but 18 bytes in UTF-8, so a length test on bytes that ran
  // first would give kVINLength instead of kVINCharacters.
  const Case cases[] = {
      {"1M8GDM9AXKP042788", "1M8GDM9AXKP042788", "", true},       // check digit X, right
      {"11111111111111111", "11111111111111111", "", true},       // check digit 1, right
      {" 1m8 gdm9ax kp042788\t", "1M8GDM9AXKP042788", "", true},  // lower case with blanks
      {"WVWZZZ1JZXW000001", "WVWZZZ1JZXW000001", "", false},      // European: no check digit, saved
      {"1M8GDM9A1KP042788", "1M8GDM9A1KP042788", "", false},      // check digit wrong
      {"1M8GDM9AXKP04278", "1M8GDM9AXKP04278", kVINLength, true},      // 16 characters
      {"1M8GDM9AXKP0427880", "1M8GDM9AXKP0427880", kVINLength, true},  // 18 characters
      {"1M8GDM9AXKP04278I", "1M8GDM9AXKP04278I", kVINCharacters, true},  // I
      {"1M8GDM9AXKPO42788", "1M8GDM9AXKPO42788", kVINCharacters, true},  // O
      {"1M8GDM9AXKPQ42788", "1M8GDM9AXKPQ42788", kVINCharacters, true},  // Q
      {"1m8gdm9axkpq42788", "1M8GDM9AXKPQ42788", kVINCharacters, true},  // q, after upper-casing
      {"1M8-GDM9AXKP04278", "1M8-GDM9AXKP04278", kVINCharacters, true},  // other characters
      {"1M8GDM9AXKP0427Ä8", "1M8GDM9AXKP0427Ä8", kVINCharacters, true},  // non-ASCII
      {"", "", "", true},                                         // empty: no FIN
      {"   ", "", "", true},                                      // blanks only: no FIN
  };
  for (const auto& c : cases) {
    VINCheck got = CheckVIN(c.input);
    // Refused input comes back normalised as well: "1m8gdm9axkpq42788" returns in upper case next
    // to its error.
    EXPECT_EQ(got.VIN, c.vin) << c.input;
    EXPECT_EQ(got.Error, c.error) << c.input;
    EXPECT_EQ(got.CheckDigitOK, c.check_digit_ok) << c.input;
  }
  // A mismatch leaves Error empty, so no table row covers this text.
  EXPECT_EQ(kVINCheckDigit, "Prüfziffer passt nicht — bitte prüfen");
}

}  // namespace
}  // namespace orvex::domain
