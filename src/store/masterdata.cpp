// Master data: manufacturers, models, colours and the colours allowed per model, with the
// dependency counts and cascading deletes of the delete pages.
#include <unordered_map>
#include <utility>

#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

namespace {

using internal::exec;
using internal::execOn;
using internal::queryIntOn;

// Reads (id, name) rows.
template <typename Rec>
Result<std::vector<Rec>> readIDNames(const db::DB& db, std::string_view sql) {
  // Declared before the statement, so it is destroyed after it: the connection stays borrowed
  // while the statement is in use. The other readers here keep the same order.
  ORVEX_ASSIGN_OR_RETURN(lease, db->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare(sql));
  std::vector<Rec> out;
  for (;;) {
    // A false row means the end of the result. An error returns at once and drops the rows read so
    // far, so callers get a full list or a failure.
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    // Rec has to accept the id and the name in this order, matching the select list.
    out.push_back(Rec{st.Int(0), st.Text(1)});
  }
  return out;
}

// For every model with allowed colours, those colours by colour name.
Result<std::unordered_map<std::int64_t, std::vector<domain::Color>>> allModelColorsMap(
    db::Connection& conn) {
  ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("SELECT mc.model_id, c.id, c.name FROM model_colors mc "
                                          "JOIN colors c ON c.id = mc.color_id "
                                          "ORDER BY c.name COLLATE GERMAN"));
  std::unordered_map<std::int64_t, std::vector<domain::Color>> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out[st.Int(0)].push_back(domain::Color{st.Int(1), st.Text(2)});
  }
  return out;
}

// Runs the statements in one transaction, each bound to `id`; the first failure rolls back.
Status cascade(const db::DB& db, std::int64_t id, std::initializer_list<std::string_view> sqls) {
  ORVEX_ASSIGN_OR_RETURN(tx, db->Begin());
  // Runs in list order, which callers rely on. A failure returns before Commit, leaving the data
  // as it was.
  for (std::string_view sql : sqls) ORVEX_TRY(exec(tx.Conn(), sql, id));
  return tx.Commit();
}

}  // namespace

Result<std::vector<domain::Manufacturer>> Store::Manufacturers() const {
  return readIDNames<domain::Manufacturer>(
      db_, "SELECT id, name FROM manufacturers ORDER BY name COLLATE GERMAN");
}

Status Store::CreateManufacturer(std::string_view name) const {
  return execOn(db_, "INSERT INTO manufacturers (name) VALUES (?)", name);
}

// Addresses the manufacturer's row alone; DeleteManufacturerCascade also names its models and
// vehicles.
Status Store::DeleteManufacturer(std::int64_t id) const {
  return execOn(db_, "DELETE FROM manufacturers WHERE id = ?", id);
}

Result<std::vector<ManufacturerDep>> Store::ManufacturerDeps(std::int64_t manufacturer_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT m.id, m.name, COUNT(v.id) FROM models m "
                                            "LEFT JOIN vehicles v ON v.model_id = m.id "
                                            "WHERE m.manufacturer_id = ? "
                                            "GROUP BY m.id, m.name ORDER BY m.name COLLATE GERMAN"));
  st.Bind(1, manufacturer_id);
  std::vector<ManufacturerDep> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(ManufacturerDep{st.Int(0), st.Text(1), static_cast<int>(st.Int(2))});
  }
  return out;
}

Status Store::DeleteManufacturerCascade(std::int64_t manufacturer_id) const {
  // Vehicles must go first: their subquery finds them through the models, and once the models were
  // deleted it would match nothing.
  return cascade(db_, manufacturer_id,
                 {"DELETE FROM vehicles WHERE model_id IN "
                  "(SELECT id FROM models WHERE manufacturer_id = ?)",
                  "DELETE FROM models WHERE manufacturer_id = ?",
                  "DELETE FROM manufacturers WHERE id = ?"});
}

Result<std::vector<domain::Model>> Store::Models(std::int64_t manufacturer_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  std::vector<domain::Model> out;
  {
    std::string sql =
        "SELECT m.id, m.manufacturer_id, mf.name, m.name, m.active FROM models m "
        "JOIN manufacturers mf ON mf.id = m.manufacturer_id";
    if (manufacturer_id > 0) sql += " WHERE m.manufacturer_id = ?";
    sql += " ORDER BY mf.name COLLATE GERMAN, m.name COLLATE GERMAN";
    ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare(sql));
    if (manufacturer_id > 0) st.Bind(1, manufacturer_id);
    for (;;) {
      ORVEX_ASSIGN_OR_RETURN(row, st.Step());
      if (!row) break;
      domain::Model& m = out.emplace_back();
      m.ID = st.Int(0);
      m.ManufacturerID = st.Int(1);
      m.Manufacturer = st.Text(2);
      m.Name = st.Text(3);
      m.Active = st.Int(4) == 1;
    }
  }
  ORVEX_ASSIGN_OR_RETURN(colors, allModelColorsMap(*lease));
  for (auto& m : out) {
    auto it = colors.find(m.ID);
    if (it != colors.end()) m.Colors = std::move(it->second);
  }
  return out;
}

Status Store::CreateModel(std::int64_t manufacturer_id, std::string_view name) const {
  // The active flag isn't given, so a new model takes the column's default.
  return execOn(db_, "INSERT INTO models (manufacturer_id, name) VALUES (?, ?)", manufacturer_id,
                name);
}

Status Store::ToggleModelActive(std::int64_t model_id) const {
  // Turns 1 into 0 and 0 into 1 within one statement, so no value has to be read first.
  return execOn(db_, "UPDATE models SET active = 1 - active WHERE id = ?", model_id);
}

Status Store::DeleteModel(std::int64_t model_id) const {
  return execOn(db_, "DELETE FROM models WHERE id = ?", model_id);
}

Result<int> Store::ModelDepCount(std::int64_t model_id) const {
  // COUNT yields a row even when nothing matches, so a model without vehicles, or an unknown id,
  // gives 0 and not an error.
  ORVEX_ASSIGN_OR_RETURN(n, queryIntOn(db_, "SELECT COUNT(1) FROM vehicles WHERE model_id = ?",
                                       model_id));
  return static_cast<int>(n);
}

Status Store::DeleteModelCascade(std::int64_t model_id) const {
  // Both statements get the model id: first as the vehicles' reference, then as the model's own
  // key.
  return cascade(db_, model_id,
                 {"DELETE FROM vehicles WHERE model_id = ?", "DELETE FROM models WHERE id = ?"});
}

Result<std::vector<domain::Color>> Store::ModelColors(std::int64_t model_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT c.id, c.name FROM colors c "
                                            "JOIN model_colors mc ON mc.color_id = c.id "
                                            "WHERE mc.model_id = ? ORDER BY c.name COLLATE GERMAN"));
  st.Bind(1, model_id);
  std::vector<domain::Color> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(domain::Color{st.Int(0), st.Text(1)});
  }
  return out;
}

Result<std::vector<ModelColorEntry>> Store::AllModelColorEntries() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("SELECT mc.model_id, mc.color_id, mf.name, m.name, c.name "
                         "FROM model_colors mc "
                         "JOIN models m ON m.id = mc.model_id "
                         "JOIN manufacturers mf ON mf.id = m.manufacturer_id "
                         "JOIN colors c ON c.id = mc.color_id "
                         "ORDER BY mf.name COLLATE GERMAN, m.name COLLATE GERMAN, "
                         "c.name COLLATE GERMAN"));
  std::vector<ModelColorEntry> out;
  out.reserve(256);
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    ModelColorEntry& e = out.emplace_back();
    e.ModelID = st.Int(0);
    e.ColorID = st.Int(1);
    e.Manufacturer = st.Text(2);
    e.ModelName = st.Text(3);
    e.ColorName = st.Text(4);
  }
  return out;
}

Status Store::ToggleModelColor(std::int64_t model_id, std::int64_t color_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      n, internal::queryInt(*lease,
                            "SELECT COUNT(1) FROM model_colors WHERE model_id = ? AND color_id = ?",
                            model_id, color_id));
  // No row means the colour isn't allowed yet, so it is added; otherwise the pair is removed. Two
  // calls in a row restore the starting state.
  if (n == 0)
    return exec(*lease, "INSERT INTO model_colors (model_id, color_id) VALUES (?, ?)", model_id,
                color_id);
  return exec(*lease, "DELETE FROM model_colors WHERE model_id = ? AND color_id = ?", model_id,
              color_id);
}

Result<std::vector<domain::Color>> Store::Colors() const {
  return readIDNames<domain::Color>(db_,
                                    "SELECT id, name FROM colors ORDER BY name COLLATE GERMAN");
}

Status Store::CreateColor(std::string_view name) const {
  return execOn(db_, "INSERT INTO colors (name) VALUES (?)", name);
}

Status Store::DeleteColor(std::int64_t color_id) const {
  return execOn(db_, "DELETE FROM colors WHERE id = ?", color_id);
}

Result<int> Store::ColorDepCount(std::int64_t color_id) const {
  // Counts vehicles alone; models that allow the colour don't add to the number.
  ORVEX_ASSIGN_OR_RETURN(n, queryIntOn(db_, "SELECT COUNT(1) FROM vehicles WHERE color_id = ?",
                                       color_id));
  return static_cast<int>(n);
}

Status Store::DeleteColorCascade(std::int64_t color_id) const {
  // Deletes each vehicle of this colour, whatever its model, before the colour itself.
  return cascade(db_, color_id,
                 {"DELETE FROM vehicles WHERE color_id = ?", "DELETE FROM colors WHERE id = ?"});
}

}  // namespace orvex::store
