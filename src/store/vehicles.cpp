// Vehicles: the filtered list, single reads and the writes with their change-log rows.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

namespace internal {

// The column numbers follow the order of the vehicle select, so a change to that select must be
// matched here. Assigning into the existing strings lets VehicleReader reuse their memory from row
// to row, which is why optional fields are also set when their column is NULL: nothing of the
// previous row may remain.
void scanVehicleInto(const db::Statement& st, domain::Vehicle& v) {
  v.ID = st.Int(0);
  v.ModelID = st.Int(1);
  v.ColorID = st.Int(2);
  v.LifecycleStatus.Value.assign(st.TextView(3));
  v.Sold = st.Int(4) == 1;
  v.Notes.assign(st.TextView(5));
  // Required times that are unreadable (never written by this program) read as the epoch.
  v.CreatedAt = parseStoredTime(st.TextView(6)).value_or(Time{});
  v.UpdatedAt = parseStoredTime(st.TextView(7)).value_or(Time{});
  // Unlike the two required times above, an unreadable sale time reads as no time, the same as
  // NULL.
  v.SoldAt = st.IsNull(8) ? std::nullopt : parseStoredTime(st.TextView(8));
  v.Manufacturer.assign(st.TextView(9));
  v.Model.assign(st.TextView(10));
  v.Color.assign(st.TextView(11));
  v.VIN.assign(st.TextView(12));
  // NULL means that there is no day count, which is different from a count of 0 days.
  v.StandDays = st.IsNull(13) ? std::nullopt : std::optional<int>(static_cast<int>(st.Int(13)));
}

domain::Vehicle scanVehicle(const db::Statement& st) {
  domain::Vehicle v;
  scanVehicleInto(st, v);
  return v;
}

// Expects a statement with its parameters bound that has not been stepped yet. An error partway
// returns the error alone and drops the rows already read.
Result<std::vector<domain::Vehicle>> readVehicles(db::Statement& st) {
  std::vector<domain::Vehicle> out;
  // Only a starting capacity; longer lists grow past it.
  out.reserve(64);
  for (;;) {
    auto row = st.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(scanVehicle(st));
  }
  return out;
}

}  // namespace internal

namespace {

using internal::exec;

// Inserts one change-log row through the open transaction. The statement is prepared once per
// operation and re-run for each row.
class logAuditTx {
 public:
  // Keeps a reference, so the connection must outlive this object. The callers create it after
  // opening their transaction, in the same scope.
  explicit logAuditTx(db::Connection& conn) : conn_(conn) {}

  Status operator()(std::int64_t vehicle_id, std::int64_t user_id, std::string_view action,
                    std::string_view field, std::string_view old_value,
                    std::string_view new_value) {
    // The first call prepares the statement and later ones reset it before binding again. An
    // update that changes nothing worth logging therefore never prepares it.
    if (!st_) {
      auto st = conn_.Prepare(
          "INSERT INTO vehicle_audit_log (vehicle_id, user_id, action, field, old_value, "
          "new_value) VALUES (?, ?, ?, ?, ?, ?)");
      if (!st) return std::unexpected(st.error());
      st_.emplace(std::move(*st));
    } else {
      ORVEX_TRY(st_->Reset());
    }
    internal::bindAll(*st_, vehicle_id, user_id, action, field, old_value, new_value);
    return st_->Exec();
  }

 private:
  db::Connection& conn_;
  // Empty until the first row is logged.
  std::optional<db::Statement> st_;
};

// The same texts go into the log that ResetVehicleSoldAt searches for with new_value='1', so the
// two must stay in step.
std::string_view soldText(bool sold) { return sold ? "1" : "0"; }

// The FIN as it is stored: NULL for none, so that the unique index leaves those alone.
std::optional<std::string> storedVIN(std::string_view vin) {
  if (vin.empty()) return std::nullopt;
  return std::string(vin);
}

// Fails with kVINTakenPrefix and the other vehicle's id when a vehicle other than `own_id` has
// the FIN. Run inside the write transaction, so no other writer can take it in between.
Status checkVINFree(db::Connection& conn, std::string_view vin, std::int64_t own_id) {
  // Any number of vehicles may have no FIN, so an empty one is never taken.
  if (vin.empty()) return {};
  ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("SELECT id FROM vehicles WHERE vin = ? AND id <> ? LIMIT 1"));
  internal::bindAll(st, vin, own_id);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  if (!row) return {};
  return Fail(std::string(kVINTakenPrefix) + std::to_string(st.Int(0)), Error::Kind::Duplicate);
}

// The condition of VehicleFilter::MinStandDays on a row "v", one parameter: the days. The same
// day count as the vehicle select's, so the dashboard's count and the list agree.
constexpr std::string_view kMinStandDaysCondition =
    "v.sold = 0 AND v.lifecycle_status IN ('lagernd', 'vorfuehrer') AND v.in_stock_at IS NOT NULL "
    "AND CAST(julianday('now') - julianday(v.in_stock_at) AS INTEGER) >= ?";

// The search condition, six parameters: the id (or -1), the FIN pattern (the text without its
// blanks, as FINs are stored) and four times the LIKE pattern.
constexpr std::string_view kSearchCondition =
    "(v.id = ? OR COALESCE(v.vin,'') LIKE ? ESCAPE '\\' OR COALESCE(v.notes,'') LIKE ? ESCAPE '\\' "
    "OR m.name LIKE ? ESCAPE '\\' OR mf.name LIKE ? ESCAPE '\\' OR c.name LIKE ? ESCAPE '\\')";

// "%text%" with the LIKE wildcards and the escape character of `text` escaped.
std::string containsPattern(std::string_view text) {
  // For example, "50%_a" becomes "%50\%\_a%", which finds that literal text instead of treating
  // its % and _ as wildcards. The escape character must match the ESCAPE clauses in
  // kSearchCondition.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The id a search text names: "412" or "#412"; -1 for any other text.
std::int64_t searchedID(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  std::int64_t id = -1;
  // Eighteen digits always fit into 64 bits, so longer texts are turned away before parsing. A
  // lone "#" is empty by now and gives -1 too.
  if (text.empty() || text.size() > 18) return -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be the number: "412" gives 412, while "12a" stops at the "a" and "-5" is
  // not positive, so both give -1.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return -1;
  return id;
}

// Returns a view into `s`, which must outlive the result. "  ab \n" has its first other character
// at 2 and its last at 3, so the result is the two characters "ab"; a text of blanks alone gives
// an empty view.
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The vehicle select with the filter's conditions and the list order, its parameters bound.
Result<db::Statement> prepareVehicles(db::Connection& conn, const VehicleFilter& filter) {
  // The SQL is built first and the values are bound afterwards by position, so both halves must
  // test the same filters in the same order. With ModelID 7 and Lifecycle "lagernd" the text holds
  // "v.model_id = ? AND v.lifecycle_status = ?", then 7 goes to index 1 and "lagernd" to index 2.
  // A new filter needs its place in both halves.
  std::string sql(internal::kVehicleSelect);
  std::string conditions;
  // Conditions are joined with AND, so one that contains OR needs its own parentheses, as
  // kSearchCondition has.
  auto add = [&conditions](std::string_view cond) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += cond;
  };
  if (filter.ManufacturerID > 0) add("m.manufacturer_id = ?");
  if (filter.ModelID > 0) add("v.model_id = ?");
  if (filter.ColorID > 0) add("v.color_id = ?");
  if (!filter.Lifecycle.empty()) add("v.lifecycle_status = ?");
  // This condition and the next have no placeholder and so have no counterpart among the bindings
  // below.
  if (filter.SoldOnly) add("v.sold = 1");
  if (filter.AlarmOnly) add("v.sold = 1 AND v.lifecycle_status = 'nicht_vorhanden'");
  if (filter.MinStandDays > 0) add(kMinStandDaysCondition);
  // A search of blanks alone counts as no search and adds neither a condition nor parameters.
  const std::string_view search = trimBlanks(filter.Search);
  if (!search.empty()) add(kSearchCondition);
  if (!conditions.empty()) {
    sql += " WHERE ";
    sql += conditions;
  }
  sql += internal::kVehicleOrder;

  ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare(sql));
  int index = 1;
  if (filter.ManufacturerID > 0) st.Bind(index++, filter.ManufacturerID);
  if (filter.ModelID > 0) st.Bind(index++, filter.ModelID);
  if (filter.ColorID > 0) st.Bind(index++, filter.ColorID);
  if (!filter.Lifecycle.empty()) st.Bind(index++, filter.Lifecycle);
  if (filter.MinStandDays > 0) st.Bind(index++, static_cast<std::int64_t>(filter.MinStandDays));
  if (!search.empty()) {
    // Fills the six placeholders of kSearchCondition in order. The search "AB 12_3" names no id
    // and gives -1, then "%AB12\_3%" for the FIN, then "%AB 12\_3%" four times for the notes,
    // model, manufacturer and color.
    st.Bind(index++, searchedID(search));
    std::string compact(search);
    std::erase_if(compact, [](char c) { return c == ' ' || c == '\t'; });
    st.Bind(index++, containsPattern(compact));
    const std::string pattern = containsPattern(search);
    for (int i = 0; i < 4; ++i) st.Bind(index++, pattern);
  }
  return st;
}

}  // namespace

// Loads the complete list into memory; ReadVehicles and EachVehicle go through the same rows one
// at a time.
Result<std::vector<domain::Vehicle>> Store::Vehicles(const VehicleFilter& filter) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, prepareVehicles(*lease, filter));
  return internal::readVehicles(st);
}

// Returns a pointer into the reader itself, so the next call overwrites the vehicle and a caller
// that wants to keep it must copy it. A null pointer marks the end of the list and is not an
// error.
Result<const domain::Vehicle*> VehicleReader::Next() {
  // Stepping a finished SQLite statement again can start the query anew, so the end is remembered.
  if (done_) return nullptr;
  ORVEX_ASSIGN_OR_RETURN(row, statement_.Step());
  if (!row) {
    done_ = true;
    return nullptr;
  }
  internal::scanVehicleInto(statement_, vehicle_);
  return &vehicle_;
}

// The reader takes over the lease, the sort cache and the statement, so the connection stays
// borrowed for as long as the reader lives.
Result<VehicleReader> Store::ReadVehicles(const VehicleFilter& filter, SortIn sort) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  db::SortCache cache;
  // The larger cache is set up on the connection before the statement that will sort is prepared.
  // Without SortIn::Memory the default `cache` is passed on instead.
  if (sort == SortIn::Memory) {
    ORVEX_ASSIGN_OR_RETURN(big, db::SortCache::On(*lease));
    cache = std::move(big);
  }
  ORVEX_ASSIGN_OR_RETURN(st, prepareVehicles(*lease, filter));
  return VehicleReader(std::move(lease), std::move(cache), std::move(st));
}

Status Store::EachVehicle(const VehicleFilter& filter,
                          const std::function<bool(const domain::Vehicle&)>& visit,
                          SortIn sort) const {
  ORVEX_ASSIGN_OR_RETURN(reader, ReadVehicles(filter, sort));
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(v, reader.Next());
    // A visitor that returns false ends the walk, and that counts as success just like reaching
    // the end. The vehicle is the reader's own and holds this row only until the next step.
    if (v == nullptr || !visit(*v)) return {};
  }
}

Result<domain::Vehicle> Store::VehicleByID(std::int64_t id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // Appends its own WHERE, as prepareVehicles does, so the shared select must not contain one at
  // its outer level.
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare(std::string(internal::kVehicleSelect) + " WHERE v.id = ?"));
  st.Bind(1, id);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  if (!row) return std::unexpected(db::NoRows());
  return internal::scanVehicle(st);
}

Status Store::CreateVehicle(std::int64_t user_id, const domain::Vehicle& vehicle,
                            std::int64_t* created_id) const {
  // An id of 0 means not chosen; the refusal comes before a transaction is opened.
  if (vehicle.ModelID == 0 || vehicle.ColorID == 0) return Fail(std::string(kModelAndColorRequired), Error::Kind::Refused);
  std::optional<Time> sold_at = vehicle.SoldAt;
  // A sold vehicle without a sale time is stamped now. A time given for an unsold vehicle is
  // stored as it is.
  if (vehicle.Sold && !sold_at) sold_at = Now();

  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  // The new row has no id yet, so 0 stands for no vehicle to exclude.
  ORVEX_TRY(checkVINFree(tx.Conn(), vehicle.VIN, 0));
  // The status is bound twice, once for its column and once for the CASE that sets in_stock_at.
  // With "lagernd" or "vorfuehrer" the vehicle counts as in stock from now on; for another status
  // the CASE has no branch and yields NULL.
  ORVEX_TRY(exec(tx.Conn(),
                 "INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, notes, "
                 "sold_at, updated_by, vin, in_stock_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                 "CASE WHEN ? IN ('lagernd', 'vorfuehrer') THEN CURRENT_TIMESTAMP END)",
                 vehicle.ModelID, vehicle.ColorID, vehicle.LifecycleStatus.Value,
                 vehicle.Sold ? 1 : 0, vehicle.Notes, internal::formatNullableTime(sold_at),
                 user_id, storedVIN(vehicle.VIN), vehicle.LifecycleStatus.Value));
  // Must be read before the first log row: each of those is an insert too and would replace the
  // last row id with its own.
  const std::int64_t id = tx->LastInsertRowID();
  logAuditTx log(tx.Conn());
  ORVEX_TRY(log(id, user_id, "create", "", "", ""));
  // kNichtVorhanden is taken as the state before creation, so starting in it, or with an empty
  // status, is no change and gets no row.
  const auto& status = vehicle.LifecycleStatus;
  if (!status.empty() && status != domain::kNichtVorhanden)
    ORVEX_TRY(log(id, user_id, "lifecycle", "lifecycle_status", domain::kNichtVorhanden, status));
  if (vehicle.Sold) ORVEX_TRY(log(id, user_id, "sold", "sold", "0", "1"));
  if (!vehicle.VIN.empty()) ORVEX_TRY(log(id, user_id, "vin", "vin", "", vehicle.VIN));
  ORVEX_TRY(tx.Commit());
  // Written only after the commit, so a failed creation leaves the caller's variable untouched.
  // The pointer may be null.
  if (created_id != nullptr) *created_id = id;
  return {};
}

Status Store::UpdateVehicle(std::int64_t user_id, const domain::Vehicle& vehicle) const {
  // The same check as on creation: without it a missing model surfaces as a foreign-key text.
  if (vehicle.ModelID == 0 || vehicle.ColorID == 0) return Fail(std::string(kModelAndColorRequired), Error::Kind::Refused);
  // The old values are read in the same transaction that overwrites them, so the log shows what
  // this update really replaced.
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  std::string old_status, old_notes, old_vin;
  std::int64_t old_sold = 0;
  std::optional<std::string> old_sold_at;
  {
    // NULL notes and a NULL FIN are read as empty text, so they compare equal to empty fields and
    // cause no log row. The inner block ends this statement before the writes start.
    ORVEX_ASSIGN_OR_RETURN(st, tx->Prepare("SELECT lifecycle_status, sold, COALESCE(notes,''), "
                                           "sold_at, COALESCE(vin,'') FROM vehicles WHERE id = ?"));
    st.Bind(1, vehicle.ID);
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) return std::unexpected(db::NoRows());
    old_status = st.Text(0);
    old_sold = st.Int(1);
    old_notes = st.Text(2);
    old_sold_at = st.OptText(3);
    old_vin = st.Text(4);
  }
  // An unchanged FIN needs no check. The vehicle's own id is excluded, so its own row never counts
  // as the one that has the FIN.
  if (old_vin != vehicle.VIN) ORVEX_TRY(checkVINFree(tx.Conn(), vehicle.VIN, vehicle.ID));

  // A sale time carried over from the row is written back as the text that was read.
  std::optional<std::string> sold_at;
  if (!vehicle.Sold) {
    sold_at = old_sold_at;  // un-selling keeps the old sale time
  } else if (vehicle.SoldAt) {
    sold_at = internal::formatNullableTime(vehicle.SoldAt);
  } else if (old_sold != 0) {
    // Already sold and no time given: the stored sale time stays, so editing the notes of a sold
    // vehicle doesn't move its sale date.
    sold_at = old_sold_at;
  } else {
    // Newly sold without a given time: stamped now, even if the row still holds the time of an
    // earlier sale.
    sold_at = FormatUTC(Now());
  }

  // COALESCE keeps the first in_stock_at. A vehicle that goes from "lagernd" to another status and
  // back still counts its days from the first date, and only a row without a date gets one here.
  ORVEX_TRY(exec(tx.Conn(),
                 "UPDATE vehicles SET model_id = ?, color_id = ?, lifecycle_status = ?, sold = ?, "
                 "notes = ?, sold_at = ?, updated_at = CURRENT_TIMESTAMP, updated_by = ?, vin = ?, "
                 "in_stock_at = COALESCE(in_stock_at, CASE WHEN ? IN ('lagernd', 'vorfuehrer') "
                 "THEN CURRENT_TIMESTAMP END) WHERE id = ?",
                 vehicle.ModelID, vehicle.ColorID, vehicle.LifecycleStatus.Value,
                 vehicle.Sold ? 1 : 0, vehicle.Notes, sold_at, user_id, storedVIN(vehicle.VIN),
                 vehicle.LifecycleStatus.Value, vehicle.ID));

  logAuditTx log(tx.Conn());
  // Each changed field gets its own row. A change of model, color or sale time is saved but gets
  // none.
  if (old_status != vehicle.LifecycleStatus.Value)
    ORVEX_TRY(log(vehicle.ID, user_id, "lifecycle", "lifecycle_status", old_status,
                  vehicle.LifecycleStatus));
  // Brought to the 0 or 1 of the column so that it compares with the value read.
  const std::int64_t new_sold = vehicle.Sold ? 1 : 0;
  if (old_sold != new_sold)
    ORVEX_TRY(log(vehicle.ID, user_id, "sold", "sold", std::to_string(old_sold),
                  soldText(vehicle.Sold)));
  if (old_notes != vehicle.Notes)
    ORVEX_TRY(log(vehicle.ID, user_id, "notes", "notes", old_notes, vehicle.Notes));
  if (old_vin != vehicle.VIN) ORVEX_TRY(log(vehicle.ID, user_id, "vin", "vin", old_vin, vehicle.VIN));
  return tx.Commit();
}

Status Store::SetVehicleLifecycle(std::int64_t id, std::string_view status,
                                  std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  std::string old_status;
  {
    ORVEX_ASSIGN_OR_RETURN(st, tx->Prepare("SELECT lifecycle_status FROM vehicles WHERE id = ?"));
    st.Bind(1, id);
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) return std::unexpected(db::NoRows());
    old_status = st.Text(0);
  }
  // The stock date follows the same rule as in UpdateVehicle, which is why the status is bound
  // twice.
  ORVEX_TRY(exec(tx.Conn(),
                 "UPDATE vehicles SET lifecycle_status = ?, updated_at = CURRENT_TIMESTAMP, "
                 "updated_by = ?, in_stock_at = COALESCE(in_stock_at, CASE WHEN ? IN "
                 "('lagernd', 'vorfuehrer') THEN CURRENT_TIMESTAMP END) WHERE id = ?",
                 status, user_id, status, id));
  logAuditTx log(tx.Conn());
  // Logged even when the status stays the same, unlike in UpdateVehicle, which compares first.
  ORVEX_TRY(log(id, user_id, "lifecycle", "lifecycle_status", old_status, status));
  return tx.Commit();
}

Status Store::SetVehicleSold(std::int64_t id, bool sold, std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  std::int64_t old_sold = 0;
  {
    ORVEX_ASSIGN_OR_RETURN(st, tx->Prepare("SELECT sold FROM vehicles WHERE id = ?"));
    st.Bind(1, id);
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) return std::unexpected(db::NoRows());
    old_sold = st.Int(0);
  }
  // Selling always stamps now, also when already sold; un-selling keeps the stored time.
  const std::optional<std::string> sold_at =
      sold ? std::optional<std::string>(FormatUTC(Now())) : std::nullopt;
  // A NULL parameter makes COALESCE fall back to the column itself, and this is how un-selling
  // keeps the old time.
  ORVEX_TRY(exec(tx.Conn(),
                 "UPDATE vehicles SET sold = ?, sold_at = COALESCE(?, sold_at), "
                 "updated_at = CURRENT_TIMESTAMP, updated_by = ? WHERE id = ?",
                 sold ? 1 : 0, sold_at, user_id, id));
  logAuditTx log(tx.Conn());
  // Selling a vehicle that is already sold logs "1" to "1". ResetVehicleSoldAt looks only at the
  // new value, so it finds this row too.
  ORVEX_TRY(log(id, user_id, "sold", "sold", std::to_string(old_sold), soldText(sold)));
  return tx.Commit();
}

// Takes the sale time back to the newest log row that set the vehicle to sold: with such rows at
// 10:00 and 12:00 it becomes 12:00. This undoes a time entered by hand through UpdateVehicle.
Status Store::ResetVehicleSoldAt(std::int64_t id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // Stays empty when the log has no such row, and the update then clears the sale time.
  std::optional<std::string> sold_at;
  {
    ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare(
                                   "SELECT changed_at FROM vehicle_audit_log WHERE vehicle_id=? "
                                   "AND field='sold' AND new_value='1' "
                                   "ORDER BY changed_at DESC LIMIT 1"));
    st.Bind(1, id);
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (row) sold_at = st.OptText(0);
  }
  return exec(*lease, "UPDATE vehicles SET sold_at = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              sold_at, id);
}

Result<int> Store::LongStandingCount(int min_days) const {
  // Zero or less counts nothing here, whereas in the list filter the same value switches the
  // condition off.
  if (min_days <= 0) return 0;
  // The shared condition names its columns through "v", so the table needs that alias. The cast
  // cuts off part days: 29.9 days count as 29 and don't reach a minimum of 30.
  ORVEX_ASSIGN_OR_RETURN(n, internal::queryIntOn(db_, std::string("SELECT COUNT(*) FROM vehicles v WHERE ") +
                                                          std::string(kMinStandDaysCondition),
                                                  static_cast<std::int64_t>(min_days)));
  return static_cast<int>(n);
}

Status Store::DeleteVehicle(std::int64_t id) const {
  return internal::execOn(db_, "DELETE FROM vehicles WHERE id = ?", id);
}

Result<std::vector<domain::AuditEntry>> Store::VehicleAuditLog(std::int64_t vehicle_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // The LEFT JOIN keeps entries without a matching user and shows them as "System". Entries with
  // the same time are ordered by id, so the rows of one update keep a fixed order.
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("SELECT al.id, al.vehicle_id, COALESCE(u.username,'System'), al.action, "
                         "al.field, al.old_value, al.new_value, al.changed_at "
                         "FROM vehicle_audit_log al LEFT JOIN users u ON u.id = al.user_id "
                         "WHERE al.vehicle_id = ? ORDER BY al.changed_at ASC, al.id ASC"));
  st.Bind(1, vehicle_id);
  std::vector<domain::AuditEntry> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    domain::AuditEntry& e = out.emplace_back();
    e.ID = st.Int(0);
    e.VehicleID = st.Int(1);
    e.Username = st.Text(2);
    e.Action = st.Text(3);
    e.Field = st.Text(4);
    e.OldValue = st.Text(5);
    e.NewValue = st.Text(6);
    e.ChangedAt = internal::parseStoredTime(st.TextView(7)).value_or(Time{});
  }
  return out;
}

}  // namespace orvex::store
