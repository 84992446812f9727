// The migration runner: applies the embedded scripts the database has not recorded yet.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/migrate_internal.h"

namespace orvex::db {
namespace {

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "name TEXT PRIMARY KEY, "
    "applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";
constexpr std::string_view kInsertMigration = "INSERT INTO schema_migrations (name) VALUES (?)";

// Runs a callable when the scope ends, whatever the way out.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

bool isMigrationName(std::string_view name) {
  return name.size() > 4 && name.ends_with(".sql") && name.find('/') == std::string_view::npos;
}

Error scriptError(std::string_view name, const Error& cause) {
  return Wrap(fmt::format("migration {}", name), cause);
}

Status recordMigration(Connection& conn, std::string_view name) {
  ORVEX_ASSIGN_OR_RETURN(stmt, conn.Prepare(kInsertMigration));
  stmt.Bind(1, name);
  return stmt.Exec();
}

Result<bool> isApplied(const DB& db, std::string_view name) {
  ORVEX_ASSIGN_OR_RETURN(conn, db->Borrow());
  ORVEX_ASSIGN_OR_RETURN(stmt, conn->Prepare("SELECT COUNT(1) FROM schema_migrations WHERE name = ?"));
  stmt.Bind(1, name);
  ORVEX_ASSIGN_OR_RETURN(row, stmt.Step());
  return row && stmt.Int(0) > 0;
}

}  // namespace

Status runMigration(const DB& db, std::string_view name, std::string_view script) {
  ORVEX_ASSIGN_OR_RETURN(tx, db->Begin());
  if (auto st = tx->ExecScript(script); !st) {
    tx.Rollback();
    return Fail(scriptError(name, st.error()));
  }
  if (auto st = recordMigration(tx.Conn(), name); !st) {
    tx.Rollback();
    return st;
  }
  return tx.Commit();
}

// SQLite ignores a change of the foreign-key setting inside a transaction, so the setting is
// changed outside it, on the very connection that then runs the transaction.
Status runMigrationNoFK(const DB& db, std::string_view name, std::string_view script) {
  ORVEX_ASSIGN_OR_RETURN(lease, db->Borrow());
  Connection& conn = *lease;
  ORVEX_TRY(conn.Exec("PRAGMA foreign_keys = OFF"));
  // Declared after the lease and before the transaction: on every way out the transaction is
  // rolled back first, then enforcement is switched on again, then the connection goes back.
  ScopeExit restore_fk([&conn] { (void)conn.Exec("PRAGMA foreign_keys = ON"); });

  ORVEX_TRY(conn.Exec("BEGIN IMMEDIATE"));
  ScopeExit rollback([&conn] {
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
  });
  if (auto st = conn.ExecScript(script); !st) {
    (void)conn.Exec("ROLLBACK");
    return Fail(scriptError(name, st.error()));
  }
  if (auto st = recordMigration(conn, name); !st) {
    (void)conn.Exec("ROLLBACK");
    return st;
  }
  ORVEX_TRY(conn.Exec("COMMIT"));

  ORVEX_TRY(conn.Exec("PRAGMA foreign_keys = ON"));
  ORVEX_ASSIGN_OR_RETURN(check, conn.Prepare("PRAGMA foreign_key_check"));
  ORVEX_ASSIGN_OR_RETURN(violation, check.Step());
  if (violation)
    return Fail(fmt::format("migration {}: foreign key integrity check failed after rebuild", name));
  return {};
}

Status migrateFiles(const DB& db, std::span<const EmbeddedFile> files) {
  {
    ORVEX_ASSIGN_OR_RETURN(conn, db->Borrow());
    ORVEX_TRY(conn->Exec(kCreateMigrationsTable));
  }

  std::vector<const EmbeddedFile*> scripts;
  for (const auto& f : files)
    if (isMigrationName(f.name)) scripts.push_back(&f);
  std::sort(scripts.begin(), scripts.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->name < b->name; });

  for (const EmbeddedFile* f : scripts) {
    ORVEX_ASSIGN_OR_RETURN(applied, isApplied(db, f->name));
    if (applied) continue;
    const bool no_fk = f->data.find(kDisableForeignKeysMarker) != std::string_view::npos;
    ORVEX_TRY(no_fk ? runMigrationNoFK(db, f->name, f->data) : runMigration(db, f->name, f->data));
  }
  return {};
}

Status Migrate(const DB& db) { return migrateFiles(db, MigrationFiles()); }

Result<std::set<std::string>> KnownMigrations() {
  std::set<std::string> names;
  for (const auto& f : MigrationFiles())
    if (isMigrationName(f.name)) names.emplace(f.name);
  return names;
}

}  // namespace orvex::db
