#pragma once
// Store: the one data-access object of the program. It wraps the shared database handle and
// nothing else, so one instance serves every request at the same time; consistency between a
// read of old values and a write rests on the database transaction of each operation.
//
// Every operation returns the database layer's error unchanged (its text is shown on the pages)
// except for the few messages of its own named below. A query that must yield one row and
// yields none fails with Error::Kind::NoRows.
//
// Stored times are UTC texts "YYYY-MM-DD hh:mm:ss"; on reading "YYYY-MM-DDThh:mm:ssZ" and
// "YYYY-MM-DDThh:mm:ss" are accepted too. A sale time that cannot be read in any of the three
// forms reads as absent.
//
// All orderings by name are the database's binary text order (byte order of the UTF-8 text):
// capitals before small letters, letters with diacritics after "z".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timeutil.h"
#include "db/db.h"
#include "domain/domain.h"

namespace orvex::store {

// Messages of the store's own.
inline constexpr std::string_view kModelAndColorRequired = "Modell und Farbe sind erforderlich";
inline constexpr std::string_view kRoleNameEmpty = "Rollenname darf nicht leer sein";
inline constexpr std::string_view kSystemRoleUndeletable = "Systemrolle kann nicht gelöscht werden";
inline constexpr std::string_view kRoleInUse = "Rolle ist noch Benutzern zugewiesen";
// A FIN already stored for another vehicle (Error::Kind::Duplicate): "FIN gehört schon zu
// Fahrzeug #412".
inline constexpr std::string_view kVINTakenPrefix = "FIN gehört schon zu Fahrzeug #";

// The selection of Vehicles. Every field left at its zero value adds no condition; ids of 0 or
// below count as unset. The empty filter selects every vehicle.
struct VehicleFilter {
  std::int64_t ManufacturerID = 0;  // m.manufacturer_id = ?
  std::int64_t ModelID = 0;         // v.model_id = ?
  std::int64_t ColorID = 0;         // v.color_id = ?
  std::string Lifecycle;            // v.lifecycle_status = ? (an unknown text matches nothing)
  bool SoldOnly = false;            // v.sold = 1
  bool AlarmOnly = false;           // sold and "nicht_vorhanden"
  // Unsold vehicles in stock ("lagernd" or "vorfuehrer") whose days in stock are at least this.
  int MinStandDays = 0;
  // One text matched as a part of FIN (its blanks left out, as FINs are stored), notes, model,
  // manufacturer or colour name (LIKE with its wildcards escaped, so "%" and "_" match
  // themselves; ASCII letters in any case), or as the exact id when it reads as "412" or
  // "#412". Surrounding blanks are ignored.
  std::string Search;
};

// One model of a manufacturer with its number of vehicles (the manufacturer delete page).
struct ManufacturerDep {
  std::int64_t ModelID = 0;
  std::string ModelName;
  int VehicleCount = 0;
};

// A session row with its user (PasswordHash and Permissions filled).
struct Session {
  domain::User User;
  Time ExpiresAt{};
  std::string CSRFToken;
};

// One allowed model-colour pair with the names needed for display (the pinboard's boxes).
// A passkey ceremony row: its record (JSON) and its expiry.
struct Ceremony {
  std::string Data;
  Time ExpiresAt{};
};

struct ModelColorEntry {
  std::int64_t ModelID = 0;
  std::int64_t ColorID = 0;
  std::string Manufacturer;
  std::string ModelName;
  std::string ColorName;
};

// Sales of one year (Month 0) or one month.
struct SalesPeriod {
  int Year = 0;
  int Month = 0;
  int Count = 0;
};

// The dashboard counters. Not exclusive: a sold "lagernd" vehicle counts in Lagernd and in
// Verkauft.
struct VehicleSummary {
  int Bestellt = 0;
  int Lagernd = 0;
  int Vorfuehrer = 0;
  int Verkauft = 0;
  int Alarm = 0;
};

// The same counters for one manufacturer (Name = manufacturer, Manufacturer empty) or one model
// (Manufacturer = manufacturer's name, Name = model's name).
struct VehicleAggRow {
  std::string Manufacturer;
  std::string Name;
  int Bestellt = 0;
  int Lagernd = 0;
  int Vorfuehrer = 0;
  int Verkauft = 0;
  int Alarm = 0;
};

// Result of VehicleDashboard: the totals and the rows per manufacturer and per model, both
// ordered by Manufacturer, then Name, byte-wise.
struct VehicleDashboardData {
  VehicleSummary Summary;
  std::vector<VehicleAggRow> ByManufacturer;
  std::vector<VehicleAggRow> ByModel;
};

// The vehicles of a filter read one at a time, in the order of Store::Vehicles; it holds a
// connection (and the snapshot of the data) until it ends, so it should not be kept long.
// Where a read of the vehicle list sorts: in memory (the pages) or, past SQLite's default cache,
// in a temporary file (the CSV export).
enum class SortIn { Memory, TempFile };

class VehicleReader {
 public:
  // The next vehicle, nullptr after the last. The record is reused: it is valid until the next
  // call, and its strings keep their storage from row to row.
  Result<const domain::Vehicle*> Next();

 private:
  friend class Store;
  VehicleReader(db::Lease lease, db::SortCache cache, db::Statement statement)
      : lease_(std::move(lease)), cache_(std::move(cache)), statement_(std::move(statement)) {}
  db::Lease lease_;          // declared first: the statement ends before the connection goes back
  db::SortCache cache_;      // then the cache's limit goes back to the default
  db::Statement statement_;
  domain::Vehicle vehicle_;
  bool done_ = false;
};

class Store {
 public:
  explicit Store(db::DB db) : db_(std::move(db)) {}

  // The database handle the store works on.
  const db::DB& DB() const { return db_; }

  // ---- Master data ----

  // All manufacturers, by name.
  Result<std::vector<domain::Manufacturer>> Manufacturers() const;
  Status CreateManufacturer(std::string_view name) const;
  // Plain delete; fails on the foreign key while a model refers to the manufacturer.
  Status DeleteManufacturer(std::int64_t id) const;
  // The manufacturer's models with their vehicle counts (0 when none), by model name.
  Result<std::vector<ManufacturerDep>> ManufacturerDeps(std::int64_t manufacturer_id) const;
  // Deletes the manufacturer's vehicles, models and the manufacturer in one transaction.
  Status DeleteManufacturerCascade(std::int64_t manufacturer_id) const;
  // Models with their allowed colours, by manufacturer name then model name; an id of 0 or
  // below lists every model.
  Result<std::vector<domain::Model>> Models(std::int64_t manufacturer_id) const;
  // A new model is active.
  Status CreateModel(std::int64_t manufacturer_id, std::string_view name) const;
  Status ToggleModelActive(std::int64_t model_id) const;
  Status DeleteModel(std::int64_t model_id) const;
  // Number of vehicles of the model.
  Result<int> ModelDepCount(std::int64_t model_id) const;
  // Deletes the model's vehicles and the model in one transaction.
  Status DeleteModelCascade(std::int64_t model_id) const;
  // The model's allowed colours, by colour name.
  Result<std::vector<domain::Color>> ModelColors(std::int64_t model_id) const;
  // Every allowed model-colour pair, by manufacturer, model and colour name.
  Result<std::vector<ModelColorEntry>> AllModelColorEntries() const;
  // Allows the pair when it is not allowed, otherwise withdraws it (not atomic).
  Status ToggleModelColor(std::int64_t model_id, std::int64_t color_id) const;
  // All colours, by name.
  Result<std::vector<domain::Color>> Colors() const;
  Status CreateColor(std::string_view name) const;
  Status DeleteColor(std::int64_t color_id) const;
  // Number of vehicles in the colour.
  Result<int> ColorDepCount(std::int64_t color_id) const;
  // Deletes the colour's vehicles and the colour in one transaction.
  Status DeleteColorCascade(std::int64_t color_id) const;

  // ---- Vehicles and their change log ----

  // Vehicles selected by the filter, by manufacturer, model, colour name, then id.
  Result<std::vector<domain::Vehicle>> Vehicles(const VehicleFilter& filter) const;
  // The same vehicles in the same order, handed to `visit` one by one as they are read (the
  // record is reused, so its memory stays that of one row); `visit` returning false stops.
  // A connection is held until the last row, so `visit` should not wait for long.
  // SortIn::Memory gives the read the connection's larger sort cache (db::SortCache): for the
  // pages a person waits for; a download keeps the small cache, its sort may use a temporary
  // file, and the server's memory stays flat.
  Status EachVehicle(const VehicleFilter& filter,
                     const std::function<bool(const domain::Vehicle&)>& visit,
                     SortIn sort = SortIn::TempFile) const;
  // The same as a reader the caller steps.
  Result<VehicleReader> ReadVehicles(const VehicleFilter& filter, SortIn sort = SortIn::TempFile) const;
  // One vehicle; an unknown id fails with Error::Kind::NoRows.
  Result<domain::Vehicle> VehicleByID(std::int64_t id) const;
  // Stores a new vehicle with its change-log rows ("create", then status and sold rows) in one
  // transaction. Model or colour 0 fails with kModelAndColorRequired before touching the
  // database; a sold vehicle without SoldAt is sold now. The display names are ignored. A FIN
  // (stored as given; "" stores none) that another vehicle has fails with kVINTakenPrefix and
  // that vehicle's id. A vehicle created in stock counts its days in stock from now.
  // The new row's id goes to `created_id` when one is given.
  Status CreateVehicle(std::int64_t user_id, const domain::Vehicle& vehicle,
                       std::int64_t* created_id = nullptr) const;
  // Updates the row vehicle.ID (model, colour, status, sold, notes, sale time, updated_at/_by)
  // and logs the changed status, sold flag, notes and FIN, in one transaction; the FIN rule of
  // CreateVehicle applies, and the first change to a stock status starts the days in stock.
  // Sale time: the given one when sold with SoldAt; now when sold without SoldAt and not sold
  // before; otherwise the stored text unchanged (un-selling keeps the old sale time).
  Status UpdateVehicle(std::int64_t user_id, const domain::Vehicle& vehicle) const;
  // Sets the status and always logs a "lifecycle" row (also for an unchanged status); the first
  // stock status starts the days in stock.
  Status SetVehicleLifecycle(std::int64_t id, std::string_view status, std::int64_t user_id) const;
  // Sets the sold flag and always logs a "sold" row; selling sets the sale time to now, also
  // for a vehicle already sold; un-selling keeps it.
  Status SetVehicleSold(std::int64_t id, bool sold, std::int64_t user_id) const;
  // Sets the sale time to that of the newest change-log row that set sold to "1" (NULL when
  // there is none). No transaction, no change-log row, updated_by untouched.
  Status ResetVehicleSoldAt(std::int64_t id) const;
  // Plain delete without a change-log row; the vehicle's change log goes by the cascade. An
  // unknown id is no error.
  Status DeleteVehicle(std::int64_t id) const;
  // The vehicle's change log, oldest first; empty for an unknown vehicle.
  Result<std::vector<domain::AuditEntry>> VehicleAuditLog(std::int64_t vehicle_id) const;

  // ---- Statistics (periods are those of the stored UTC sale time) ----

  // Counters in total, per manufacturer and per model, from the full vehicle list.
  Result<VehicleDashboardData> VehicleDashboard() const;
  // Number of vehicles the filter {MinStandDays = min_days} selects (min_days above 0).
  Result<int> LongStandingCount(int min_days) const;
  // Years with sales, newest first.
  Result<std::vector<int>> SalesYears() const;
  // Sales per year, oldest first (Month 0).
  Result<std::vector<SalesPeriod>> SalesByYear() const;
  // Sales per month of `year`, January first; months without sales are absent.
  Result<std::vector<SalesPeriod>> SalesByMonth(int year) const;
  // Sold vehicles with a sale time, newest sale first; year and month each apply only when
  // above 0 (a month without a year selects that month in every year).
  Result<std::vector<domain::Vehicle>> SoldVehiclesList(int year, int month) const;

  // ---- Roles and users ----

  // All roles with their user counts; system roles first, then by name.
  Result<std::vector<domain::Role>> Roles() const;
  Result<bool> RoleExists(std::string_view name) const;
  // Creates a (non-system) role with its keys in one transaction. An empty name fails with
  // kRoleNameEmpty; an existing name fails on the primary key; nothing is written then.
  Status CreateRole(std::string_view name, std::span<const std::string> keys) const;
  // Unknown role: Error::Kind::NoRows; system role: kSystemRoleUndeletable; role with users:
  // kRoleInUse. Its permission rows go with it.
  Status DeleteRole(std::string_view name) const;
  // The role's permission keys, sorted.
  Result<std::vector<std::string>> RolePermissions(std::string_view name) const;
  // Replaces the role's keys with exactly `keys`, in one transaction.
  Status SetRolePermissions(std::string_view name, std::span<const std::string> keys) const;
  // All users (ID, Username, Role, CreatedAt) by user name.
  Result<std::vector<domain::User>> Users() const;
  // Fails on an existing user name and on an unknown role.
  Status CreateUser(std::string_view username, std::string_view password_hash,
                    std::string_view role) const;
  Status UpdateUserPassword(std::int64_t user_id, std::string_view password_hash) const;
  Status UpdateUserRole(std::int64_t user_id, std::string_view role) const;
  // Detaches the user from rows that keep no delete rule (audit_log.user_id,
  // vehicles.updated_by, inventory.updated_by become NULL) and deletes the user, in one
  // transaction. Sessions and passkeys go by their cascade; the user's vehicle change-log rows
  // stay with a NULL user and show "System".
  Status DeleteUser(std::int64_t user_id) const;
  // The user of that exact name with its password hash (Permissions not loaded); no such
  // user: Error::Kind::NoRows.
  Result<domain::User> UserByUsername(std::string_view username) const;
  // True when at least one user has the role "admin".
  Result<bool> AdminExists() const;

  // ---- Sessions ----

  Status CreateSession(std::string_view id, std::int64_t user_id, Time expires_at,
                       std::string_view csrf_token) const;
  // The session `id` with its user and the permission keys of the user's role, read in one
  // statement; an unknown id fails with Error::Kind::NoRows, an expiry
  // that reads in none of the stored time forms fails too (the session is unusable).
  Result<Session> SessionByID(std::string_view id) const;
  // Deleting an unknown id is no error.
  Status DeleteSession(std::string_view id) const;
  // Deletes every session whose expiry lies before `now`.
  Status DeleteExpiredSessions(Time now) const;

  // ---- Passkeys and their ceremonies ----

  // The credential records (JSON) of the user's passkeys.
  Result<std::vector<std::string>> PasskeyCredentialData(std::int64_t user_id) const;
  // Stores a new passkey; an id that is already stored fails on the primary key.
  Status CreatePasskey(std::string_view id, std::int64_t user_id, std::string_view name,
                       std::string_view data) const;
  // Rewrites the credential record of passkey `id`.
  Status UpdatePasskeyData(std::string_view id, std::string_view data) const;
  // The user's passkeys (ID, Name, CreatedAt), oldest first.
  Result<std::vector<domain::Passkey>> Passkeys(std::int64_t user_id) const;
  // Deletes the user's passkey `id`; true when a row went.
  Result<bool> DeletePasskey(std::string_view id, std::int64_t user_id) const;
  // The user of that id with its password hash (Permissions not loaded); no such user:
  // Error::Kind::NoRows.
  Result<domain::User> UserByID(std::int64_t user_id) const;

  Status CreateCeremony(std::string_view id, std::string_view data, Time expires_at) const;
  // Reads and deletes the ceremony `id` in one statement, so that only one caller can ever
  // get it; an unknown id fails with Error::Kind::NoRows.
  Result<Ceremony> TakeCeremony(std::string_view id) const;
  // Deletes every ceremony whose expiry lies before `now`.
  Status DeleteExpiredCeremonies(Time now) const;

  // ---- Security audit log ----

  // Writes one audit_log row (created_at by the database, diff_json never). A user id of 0
  // (an unknown user name at login, a job without an acting user) is stored as NULL: there is
  // no user 0, and the foreign key would refuse the row.
  Status LogAudit(std::int64_t user_id, std::string_view action, std::string_view entity,
                  std::int64_t entity_id) const;

 private:
  db::DB db_;
};

}  // namespace orvex::store
