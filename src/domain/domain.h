#pragma once
// The plain records every module passes around (users, vehicles, master data, roles, passkeys,
// change-log entries) and the small rules the pages and statistics rest on. No storage, no I/O:
// the store and the auth module fill these records, the pages read them. All records are plain
// values; copying one copies it whole.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/timeutil.h"

namespace orvex::domain {

// The lifecycle status of a vehicle: a text with four valid values (the column check of
// vehicles.lifecycle_status holds the same four). Any other text may still travel in it, e.g.
// from a submitted form; Label() then shows it raw and Color() is empty.
struct LifecycleStatus {
  std::string Value;

  LifecycleStatus() = default;
  LifecycleStatus(std::string value) : Value(std::move(value)) {}
  LifecycleStatus(std::string_view value) : Value(value) {}
  LifecycleStatus(const char* value) : Value(value) {}

  operator std::string_view() const noexcept { return Value; }
  bool empty() const noexcept { return Value.empty(); }

  // German label ("Nicht vorhanden", "Bestellt", "Lagernd", "Vorführer"); any other text is
  // returned unchanged.
  std::string_view Label() const noexcept;
  // Colour word used as CSS class suffix ("rot", "schwarz", "blau"); "" for
  // "nicht_vorhanden" and for any unknown text.
  std::string_view Color() const noexcept;

  friend bool operator==(const LifecycleStatus& a, std::string_view b) noexcept {
    return a.Value == b;
  }
};

inline constexpr std::string_view kNichtVorhanden = "nicht_vorhanden";
inline constexpr std::string_view kBestellt = "bestellt";
inline constexpr std::string_view kLagernd = "lagernd";
inline constexpr std::string_view kVorfuehrer = "vorfuehrer";

// The four statuses in their fixed order: the order of every status drop-down, the status
// context menus and the status check of the status-change request.
inline constexpr std::array<std::string_view, 4> AllLifecycles = {kNichtVorhanden, kBestellt,
                                                                  kLagernd, kVorfuehrer};

// One vehicle of the stock: a vehicles row joined with its model, manufacturer and colour.
struct Vehicle {
  std::int64_t ID = 0;       // 0 for a vehicle not yet stored
  std::int64_t ModelID = 0;  // 0: none chosen
  std::int64_t ColorID = 0;  // 0: none chosen
  domain::LifecycleStatus LifecycleStatus;
  bool Sold = false;                  // only the stored value 1 reads as true
  std::optional<Time> SoldAt;         // absent when never set
  std::string Notes;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Manufacturer;  // display names, filled only when read from the store
  std::string Model;
  std::string Color;
  std::string VIN;  // the FIN as CheckVIN gives it; "" for none
  // Whole days from the first time the vehicle became "lagernd" or "vorfuehrer" until its sale
  // (when sold with a sale time) or now; absent for a vehicle that was never in stock. Filled
  // only when read from the store.
  std::optional<int> StandDays;

  // Sold although the dealer neither has nor has ordered it: it must be reordered.
  bool IsAlarm() const noexcept { return Sold && LifecycleStatus == kNichtVorhanden; }
  // Colour word of the vehicle's pin on the pinboard: "rot-gelb" (alarm), "gelb" (sold), the
  // status colour for unsold vehicles, "" otherwise (the page then draws a grey pin).
  std::string_view PinColor() const noexcept;
};

// Messages of the FIN rule.
inline constexpr std::string_view kVINLength = "Die FIN muss genau 17 Zeichen lang sein.";
inline constexpr std::string_view kVINCharacters =
    "Die FIN darf nur die Buchstaben A–Z (ohne I, O und Q) und die Ziffern 0–9 enthalten.";
inline constexpr std::string_view kVINCheckDigit = "Prüfziffer passt nicht — bitte prüfen";

// A FIN (vehicle identification number, ISO 3779) as typed into the form, checked.
struct VINCheck {
  std::string VIN;          // upper-cased, blanks removed; "" when nothing was typed
  std::string_view Error;   // kVINLength or kVINCharacters when refused, "" otherwise
  bool CheckDigitOK = true; // position 9 matches the North American check digit
};

// Upper-cases the ASCII letters of `input` and removes its blanks (spaces and tabs, also
// inside); what remains must be empty or 17 characters of A–Z and 0–9 without I, O and Q.
// The check digit is binding only in North America, so a mismatch is reported, not refused.
VINCheck CheckVIN(std::string_view input);
// The check digit ('0'–'9' or 'X') of a 17-character FIN of valid characters.
char VINCheckDigit(std::string_view vin);

// The account of a person who logs in.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // bcrypt text
  std::string Role;          // roles.name; "admin" and "user" are the system roles
  Time CreatedAt{};
  // Keys granted to the user's role; a missing key counts as not granted.
  std::map<std::string, bool, std::less<>> Permissions;
  // CSRF token of the session through which this user was recognised; "" otherwise.
  std::string CSRFToken;

  // The role named exactly "admin" (byte-wise) holds every permission, whatever its rows say;
  // everyone else holds what Permissions grants.
  bool Has(std::string_view key) const;
  bool IsAdmin() const noexcept { return Role == "admin"; }
};

struct Role {
  std::string Name;
  bool IsSystem = false;  // the built-in roles "admin" and "user"; they cannot be deleted
  int Users = 0;          // number of users with this role (filled by the role list)
};

// One registered WebAuthn credential of a user, as the account page lists it.
struct Passkey {
  std::string ID;  // webauthn_credentials.id
  std::string Name;
  Time CreatedAt{};
};

struct Manufacturer {
  std::int64_t ID = 0;
  std::string Name;
};

struct Color {
  std::int64_t ID = 0;
  std::string Name;
};

struct Model {
  std::int64_t ID = 0;
  std::int64_t ManufacturerID = 0;
  std::string Manufacturer;  // the manufacturer's name
  std::string Name;          // unique within its manufacturer
  bool Active = true;
  std::vector<domain::Color> Colors;  // the colours the model is offered in, by name
};

// One row of a vehicle's change log with the name of the user who made it.
struct AuditEntry {
  std::int64_t ID = 0;
  std::int64_t VehicleID = 0;
  std::string Username;  // "System" when the row has no user or the user is gone
  std::string Action;    // "create", "lifecycle", "sold", "notes", "vin"
  std::string Field;     // "", "lifecycle_status", "sold", "notes", "vin"
  std::string OldValue;
  std::string NewValue;
  Time ChangedAt{};  // UTC
};

// One entry of the permission catalogue.
struct Permission {
  std::string_view Key;
  std::string_view Label;
  std::string_view Group;
};

// The permission keys. Code names a key only through these constants: a mistyped literal
// would lock its route for everyone but "admin" without any error.
inline constexpr std::string_view kInventoryRead = "inventory.read";
inline constexpr std::string_view kInventoryWrite = "inventory.write";
inline constexpr std::string_view kMasterdataRead = "masterdata.read";
inline constexpr std::string_view kMasterdataWrite = "masterdata.write";
inline constexpr std::string_view kUsersManage = "users.manage";
inline constexpr std::string_view kRolesManage = "roles.manage";

// The permission catalogue in display order; groups appear in the order of their first member.
inline constexpr std::array<Permission, 6> AllPermissions = {{
    {kInventoryRead, "Bestand anzeigen", "Inventar"},
    {kInventoryWrite, "Bestand bearbeiten", "Inventar"},
    {kMasterdataRead, "Stammdaten anzeigen", "Stammdaten"},
    {kMasterdataWrite, "Stammdaten bearbeiten", "Stammdaten"},
    {kUsersManage, "Benutzer verwalten", "Verwaltung"},
    {kRolesManage, "Rollen verwalten", "Verwaltung"},
}};

// True when `key` is one of the catalogue's keys.
constexpr bool InCatalogue(std::string_view key) {
  for (const Permission& p : AllPermissions)
    if (p.Key == key) return true;
  return false;
}

}  // namespace orvex::domain
