#pragma once
// Helpers shared by the store's source files; not part of the module's API.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timeutil.h"
#include "db/db.h"
#include "domain/domain.h"

namespace orvex::store::internal {

// Reads a stored time text: "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DDThh:mm:ssZ" or
// "YYYY-MM-DDThh:mm:ss", all UTC, as ParseUTC does. Anything else: nullopt, silently.
std::optional<Time> parseStoredTime(std::string_view text);
// No time gives SQL NULL, otherwise the UTC text "YYYY-MM-DD hh:mm:ss".
std::optional<std::string> formatNullableTime(const std::optional<Time>& t);

// Reads id, username, password_hash, role, created_at from the columns starting at `first`.
domain::User scanUser(const db::Statement& st, int first);

// The vehicle select: vehicles joined with model, manufacturer and colour (inner joins),
// columns in the order scanVehicle reads them. Callers append WHERE / ORDER BY. The days in
// stock are whole days between the first time in stock and the sale (when sold with a time) or
// the statement's now; an unreadable time gives NULL there, read as absent.
inline constexpr std::string_view kVehicleSelect =
    "SELECT v.id, v.model_id, v.color_id, v.lifecycle_status, v.sold, COALESCE(v.notes,''), "
    "v.created_at, v.updated_at, v.sold_at, mf.name, m.name, c.name, COALESCE(v.vin,''), "
    "CASE WHEN v.in_stock_at IS NULL THEN NULL ELSE MAX(0, CAST(julianday(CASE WHEN v.sold = 1 "
    "AND v.sold_at IS NOT NULL THEN v.sold_at ELSE 'now' END) - julianday(v.in_stock_at) AS "
    "INTEGER)) END "
    "FROM vehicles v "
    "JOIN models m ON m.id = v.model_id "
    "JOIN manufacturers mf ON mf.id = m.manufacturer_id "
    "JOIN colors c ON c.id = v.color_id";

// The order of the vehicle list, appended after the select's conditions: names in the German
// order (the connection's GERMAN collation), the id last so that the order is total.
inline constexpr std::string_view kVehicleOrder =
    " ORDER BY mf.name COLLATE GERMAN, m.name COLLATE GERMAN, c.name COLLATE GERMAN, v.id";

// Reads the current row of a kVehicleSelect statement.
domain::Vehicle scanVehicle(const db::Statement& st);
// The same into an existing record, reusing its strings' storage.
void scanVehicleInto(const db::Statement& st, domain::Vehicle& v);
// Steps the statement to its end, scanning every row; the first step error ends it.
Result<std::vector<domain::Vehicle>> readVehicles(db::Statement& st);

// Binds args to parameters 1..n in order.
template <typename... Args>
void bindAll(db::Statement& st, const Args&... args) {
  int index = 1;
  (st.Bind(index++, args), ...);
}

// Prepares, binds and runs a statement that returns no rows.
template <typename... Args>
Status exec(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindAll(*st, args...);
  return st->Exec();
}

// The integer in the first column of the one row the query must yield (db::NoRows() otherwise).
template <typename... Args>
Result<std::int64_t> queryInt(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindAll(*st, args...);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::NoRows());
  return st->Int(0);
}

// The same on a connection borrowed from the pool for the length of the call.
template <typename... Args>
Status execOn(const db::DB& db, std::string_view sql, const Args&... args) {
  auto lease = db->Borrow();
  if (!lease) return std::unexpected(lease.error());
  return exec(**lease, sql, args...);
}

template <typename... Args>
Result<std::int64_t> queryIntOn(const db::DB& db, std::string_view sql, const Args&... args) {
  auto lease = db->Borrow();
  if (!lease) return std::unexpected(lease.error());
  return queryInt(**lease, sql, args...);
}

}  // namespace orvex::store::internal
