#include "db/db.h"

#include <chrono>
#include <utility>

#include <sqlite3.h>

#include "common/collate.h"
#include "common/memory.h"

namespace orvex::db {
namespace {

// The one place that turns a connection's error state into an Error. A unique-key violation
// gets its own kind: callers that may ignore a duplicate name must tell it from a full disk.
Error errorOf(sqlite3* db) {
  if (db == nullptr) return Error("out of memory", Error::Kind::Generic, SQLITE_NOMEM);
  const int code = sqlite3_extended_errcode(db);
  const bool duplicate = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  return Error(sqlite3_errmsg(db), duplicate ? Error::Kind::Duplicate : Error::Kind::Generic, code);
}

// A German sentence for SQLite's result code; SQLite's own text goes to the log.
std::string_view germanByCode(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL: return "Speicher voll: die Datenbank kann nicht wachsen";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "Die Datenbank ist beschädigt";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "Die Datenbank ist gerade ausgelastet, bitte erneut versuchen";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return "Die Datenbank lässt sich nicht beschreiben";
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return "Lese- oder Schreibfehler der Datenbank";
    case SQLITE_CONSTRAINT: return "Die Änderung widerspricht gespeicherten Daten";
    case SQLITE_NOMEM: return "Zu wenig Arbeitsspeicher";
    case SQLITE_INTERRUPT: return "Abgebrochen, der Server wird beendet";
    default: return "Datenbankfehler (Einzelheiten im Protokoll des Servers)";
  }
}

}  // namespace

std::string UserText(const Error& e) {
  if (e.Code() == 0) return e.Message();
  // Our own prefixes ("Datei lässt sich nicht öffnen: …") say where it failed; only the innermost
  // text is SQLite's.
  const Error* inner = &e;
  while (inner->Cause() != nullptr) inner = inner->Cause();
  const std::string& all = e.Message();
  const std::string& raw = inner->Message();
  if (inner != &e && all.size() > raw.size() && all.ends_with(raw))
    return all.substr(0, all.size() - raw.size()) + std::string(germanByCode(e.Code()));
  return std::string(germanByCode(e.Code()));
}

Error NoRows() { return Error("sql: no rows in result set", Error::Kind::NoRows); }

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      pool_(std::exchange(o.pool_, nullptr)),
      pass_(std::move(o.pass_)),
      cached_in_use_(std::exchange(o.cached_in_use_, nullptr)),
      bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    pool_ = std::exchange(o.pool_, nullptr);
    pass_ = std::move(o.pass_);
    cached_in_use_ = std::exchange(o.cached_in_use_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A kept statement goes back to its cache reset, so it holds no read snapshot and no bound
// text of this use; any other is finalized.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
    cached_in_use_ = nullptr;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  pass_ = {};  // after the reset: an autocommit write has committed by now
}

// Binding keeps the first failure and reports it at Step/Exec, so call sites can chain binds.
#define ORVEX_BIND(call)                                     \
  do {                                                       \
    if ((call) != SQLITE_OK && bind_error_) bind_error_ = Fail(errorOf(db_)); \
    return *this;                                            \
  } while (0)

Statement& Statement::Bind(int index, std::int64_t value) {
  ORVEX_BIND(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::Bind(int index, double value) {
  ORVEX_BIND(sqlite3_bind_double(stmt_, index, value));
}

// SQLite binds NULL for a null data pointer, which an empty std::string_view may carry; an
// empty text must stay an empty text (NOT NULL columns depend on it).
Statement& Statement::Bind(int index, std::string_view value) {
  const char* data = value.data() != nullptr ? value.data() : "";
  ORVEX_BIND(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  ORVEX_BIND(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Statement& Statement::BindNull(int index) { ORVEX_BIND(sqlite3_bind_null(stmt_, index)); }

#undef ORVEX_BIND

Result<bool> Statement::Step() {
  if (!bind_error_) return std::unexpected(bind_error_.error());
  // A writing statement outside a transaction is a write of its own: it passes the gate until
  // the statement is reset (its autocommit transaction ends by then).
  if (pool_ != nullptr && !pass_ && sqlite3_get_autocommit(db_) != 0 && sqlite3_stmt_readonly(stmt_) == 0) {
    ORVEX_ASSIGN_OR_RETURN(pass, pool_->EnterWrite());
    pass_ = std::move(pass);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(errorOf(db_));
}

Status Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Status Statement::Reset() {
  bind_error_ = {};
  const int rc = sqlite3_reset(stmt_);
  pass_ = {};
  if (rc != SQLITE_OK) return Fail(errorOf(db_));
  return {};
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const { return std::string(TextView(col)); }

std::string_view Statement::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<std::int64_t> Statement::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::string Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// ---------------------------------------------------------------------------------------------
// StatementCache

void StatementCache::Clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

StatementCache::Entry* StatementCache::Find(std::string_view sql) {
  auto it = entries_.find(sql);
  return it == entries_.end() ? nullptr : &it->second;
}

StatementCache::Entry* StatementCache::Add(std::string_view sql, sqlite3_stmt* stmt) {
  if (entries_.size() >= kCapacity) return nullptr;
  return &entries_.emplace(std::string(sql), Entry{stmt, false}).first->second;
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

// SQLite counts every allocation in global statistics under one process-wide mutex unless told
// otherwise; with many request threads that mutex is the busiest lock of the program. Nothing
// here reads those statistics. The setting must come before SQLite initializes itself, that is
// before the first connection opens; later it is refused, which changes nothing.
void configureSQLiteOnce() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// The GERMAN collation: names listed in the German order (common/collate.h). Queries name it
// in their ORDER BY; no index or table definition does, so the database file stays readable by
// any SQLite tool.
int germanCollation(void*, int na, const void* a, int nb, const void* b) {
  return GermanCompare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                       std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

}  // namespace

bool RegisterCollations(sqlite3* raw) {
  return sqlite3_create_collation_v2(raw, "GERMAN", SQLITE_UTF8, nullptr, germanCollation, nullptr) == SQLITE_OK;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, bool uri) {
  OpenOptions options;
  options.uri = uri;
  return Open(path, options);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                     const OpenOptions& options) {
  configureSQLiteOnce();
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned from here, so every way out closes the handle.
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) return Fail(errorOf(raw));
  if (!RegisterCollations(raw)) return Fail(errorOf(raw));

  // busy_timeout first, so that switching the journal mode already waits on a lock.
  ORVEX_TRY(conn->Exec(fmt::format("PRAGMA busy_timeout = {}", options.busy_timeout_ms)));
  ORVEX_TRY(conn->Exec(options.foreign_keys ? "PRAGMA foreign_keys = 1" : "PRAGMA foreign_keys = 0"));
  if (!options.journal_mode.empty())
    ORVEX_TRY(conn->Exec("PRAGMA journal_mode = " + options.journal_mode));
  return conn;
}

Connection::~Connection() {
  cache_.Clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Connection::prepareRaw(std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return Fail(errorOf(db_));
  }
  if (stmt == nullptr) return Fail("leere SQL-Anweisung");
  return stmt;
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  StatementCache::Entry* entry = cache_.Find(sql);
  if (entry == nullptr) {
    ORVEX_ASSIGN_OR_RETURN(stmt, prepareRaw(sql, SQLITE_PREPARE_PERSISTENT));
    entry = cache_.Add(sql, stmt);
    if (entry == nullptr) return Statement(stmt, db_, pool_);  // the cache is full
  } else if (entry->in_use) {
    // The same text is running on this connection already (a statement inside the loop of
    // another); this use gets a statement of its own.
    ORVEX_ASSIGN_OR_RETURN(stmt, prepareRaw(sql, 0));
    return Statement(stmt, db_, pool_);
  }
  entry->in_use = true;
  return Statement(entry->stmt, db_, pool_, &entry->in_use);
}

Status Connection::ExecScript(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs the terminating NUL
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err(msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(rc)), Error::Kind::Generic,
            sqlite3_extended_errcode(db_));
  sqlite3_free(msg);
  return Fail(std::move(err));
}

Status Connection::Exec(std::string_view sql) {
  ORVEX_ASSIGN_OR_RETURN(stmt, Prepare(sql));
  return stmt.Exec();
}

std::int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

int Connection::Changes() const { return sqlite3_changes(db_); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Connection::LastError() const { return errorOf(db_); }

// ---------------------------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

// ---------------------------------------------------------------------------------------------
// Tx

Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(std::exchange(o.conn_, nullptr)),
      pass_(std::move(o.pass_)),
      done_(std::exchange(o.done_, true)) {}

Tx::~Tx() { Rollback(); }

Status Tx::Commit() {
  if (done_ || conn_ == nullptr) return Fail("Transaktion ist bereits beendet");
  auto st = conn_->Exec("COMMIT");
  // A failed COMMIT (for example SQLITE_BUSY) may leave the transaction open; the destructor
  // then rolls it back.
  if (!st) return st;
  done_ = true;
  pass_ = {};
  return {};
}

void Tx::Rollback() {
  if (done_ || conn_ == nullptr) return;
  done_ = true;
  if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
  pass_ = {};
}

Result<Tx> BeginOn(Lease lease) {
  WritePass pass;
  if (lease.pool_ != nullptr) {
    ORVEX_ASSIGN_OR_RETURN(entered, lease.pool_->EnterWrite());
    pass = std::move(entered);
  }
  ORVEX_TRY(lease->Exec("BEGIN IMMEDIATE"));
  return Tx(std::move(lease), std::move(pass));
}

// ---------------------------------------------------------------------------------------------
// The write gate

namespace {

// The passes the calling thread holds, per pool: nested writes pass without waiting (BEGIN
// IMMEDIATE inside a transaction's pass is a writing statement too).
thread_local std::vector<std::pair<const Pool*, int>> tl_passes;
// The pin of the calling thread (WritePin).
thread_local const Pool* tl_pin_pool = nullptr;
thread_local std::uint64_t tl_pin_generation = 0;

int& passDepth(const Pool* pool) {
  for (auto& [p, depth] : tl_passes)
    if (p == pool) return depth;
  return tl_passes.emplace_back(pool, 0).second;
}

}  // namespace

WritePass& WritePass::operator=(WritePass&& o) noexcept {
  if (this != &o) {
    leave();
    pool_ = std::exchange(o.pool_, nullptr);
    counted_ = o.counted_;
  }
  return *this;
}

void WritePass::leave() {
  if (pool_ == nullptr) return;
  --passDepth(pool_);
  if (counted_) pool_->leaveWrite();
  pool_ = nullptr;
}

Result<WritePass> Pool::EnterWrite() {
  int& depth = passDepth(this);
  bool counted = false;
  if (depth == 0) {
    std::unique_lock lock(gate_mu_);
    if (gate_holder_ != std::this_thread::get_id()) {
      if (!gate_cv_.wait_for(lock, kWriteWait, [&] { return !gate_held_; }))
        return Fail("Wiederherstellung läuft, bitte erneut versuchen", Error::Kind::Busy);
      if (tl_pin_pool == this && tl_pin_generation != generation_)
        return Fail("Die Sitzung wurde durch eine Wiederherstellung beendet — bitte neu anmelden.",
                    Error::Kind::SessionEnded);
      ++gate_writers_;
      counted = true;
    }
  }
  ++depth;
  return WritePass(this, counted);
}

void Pool::leaveWrite() {
  std::lock_guard lock(gate_mu_);
  if (--gate_writers_ == 0) gate_cv_.notify_all();
}

Pool::WriteHold Pool::HoldWrites() {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [&] { return !gate_held_; });
  gate_held_ = true;
  gate_holder_ = std::this_thread::get_id();
  ++generation_;
  gate_cv_.wait(lock, [&] { return gate_writers_ == 0; });
  return WriteHold(this);
}

Pool::WriteHold::~WriteHold() {
  if (pool_ != nullptr) pool_->releaseHold();
}

void Pool::releaseHold() {
  std::lock_guard lock(gate_mu_);
  gate_held_ = false;
  gate_holder_ = {};
  ++generation_;
  // The request that ran the restore carries on in the state it made.
  if (tl_pin_pool == this) tl_pin_generation = generation_;
  gate_cv_.notify_all();
}

std::uint64_t Pool::WriteGeneration() const {
  std::lock_guard lock(gate_mu_);
  return generation_;
}

WritePin::WritePin(const Pool& pool, std::uint64_t generation)
    : prev_pool_(tl_pin_pool), prev_generation_(tl_pin_generation) {
  tl_pin_pool = &pool;
  tl_pin_generation = generation;
}

WritePin::~WritePin() {
  tl_pin_pool = prev_pool_;
  tl_pin_generation = prev_generation_;
}

// ---------------------------------------------------------------------------------------------
// Pool

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& path) {
  std::shared_ptr<Pool> pool(new Pool(path));
  {
    // The ping: opening a connection configures it (touching the file) and a read of the
    // schema makes "not a database" fail here too.
    ORVEX_ASSIGN_OR_RETURN(lease, pool->Borrow());
    ORVEX_TRY(lease->Exec("SELECT count(*) FROM sqlite_master"));
  }
  pool->sweeper_ = std::jthread([p = pool.get()](std::stop_token stop) { p->sweep(stop); });
  return pool;
}

Result<Lease> Pool::Borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  ORVEX_ASSIGN_OR_RETURN(conn, Connection::Open(path_));
  conn->pool_ = this;
  return Lease(this, std::move(conn));
}

// The stock pages sort every vehicle they show (ORDER BY over joined names); with the default
// 2 MiB cache that sort spills to a temporary file from a few tens of thousands of vehicles on.
// The larger limit only lets the cache grow as far as one read uses it; going back to the
// default limit frees those pages again, so an idle connection holds 2 MiB at most.
Result<SortCache> SortCache::On(Connection& conn) {
  ORVEX_TRY(conn.Exec(fmt::format("PRAGMA cache_size = -{}", Pool::kSortCacheKiB)));
  return SortCache(&conn);
}

SortCache& SortCache::operator=(SortCache&& o) noexcept {
  if (this != &o) {
    end();
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

SortCache::~SortCache() { end(); }

void SortCache::end() {
  if (conn_ == nullptr) return;
  (void)conn_->Exec(fmt::format("PRAGMA cache_size = -{}", Pool::kCacheKiB));
  conn_ = nullptr;
}

Result<Tx> Pool::Begin() {
  ORVEX_ASSIGN_OR_RETURN(lease, Borrow());
  return BeginOn(std::move(lease));
}

void Pool::CloseIdle() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
}

std::size_t Pool::CloseIdleSince(std::chrono::steady_clock::time_point cutoff) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    while (idle_.size() > kWarmConnections && idle_.front().since < cutoff) {
      closing.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
    }
  }
  return closing.size();  // closed here, outside the lock
}

std::size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::sweep(std::stop_token stop) {
  std::mutex wait_mu;
  std::unique_lock lock(wait_mu);
  while (!sweep_cv_.wait_for(lock, stop, kIdleClose / 2, [] { return false; })) {
    if (stop.stop_requested()) return;
    // Closed connections leave their page caches free: give the memory back after a burst.
    if (CloseIdleSince(std::chrono::steady_clock::now() - kIdleClose) > 0) ReturnFreeMemory();
  }
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  // A connection must never carry an open transaction to its next user.
  if (conn->InTransaction()) {
    if (!conn->Exec("ROLLBACK")) return;  // unusable: close it instead of reusing it
  }
  std::lock_guard lock(mu_);
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
}

Result<DB> Open(const std::string& path) { return Pool::Open(path); }

// ---------------------------------------------------------------------------------------------
// Online backup

Status BackupInto(Connection& dst, const std::string& src_path, std::stop_token cancel) {
  OpenOptions options;
  options.uri = true;
  options.read_only = true;
  options.foreign_keys = false;
  options.journal_mode.clear();
  ORVEX_ASSIGN_OR_RETURN(src, Connection::Open(src_path, options));

  sqlite3_backup* backup = sqlite3_backup_init(dst.Raw(), "main", src->Raw(), "main");
  if (backup == nullptr) return Fail(dst.LastError());

  // Pages go over in steps so that a stop is seen between them; the destination's write
  // transaction stays open from the first step to the last, and finishing early rolls it back.
  constexpr int kStepPages = 1024;
  // A locked source or destination is retried for as long as the busy timeout allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  int rc = SQLITE_OK;
  bool stopped = false;
  for (;;) {
    rc = sqlite3_backup_step(backup, kStepPages);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      sqlite3_sleep(10);
      continue;
    }
    if (rc != SQLITE_OK) break;
    if (cancel.stop_requested()) {
      stopped = true;
      break;
    }
  }
  int finish_rc = sqlite3_backup_finish(backup);
  if (stopped) return Fail(Error(sqlite3_errstr(SQLITE_INTERRUPT), Error::Kind::Generic, SQLITE_INTERRUPT));
  if (rc != SQLITE_DONE) {
    // The step's error; the finishing call has stored it on the destination as well.
    return Fail(finish_rc != SQLITE_OK ? dst.LastError() : Error(sqlite3_errstr(rc), Error::Kind::Generic, rc));
  }
  if (finish_rc != SQLITE_OK) return Fail(dst.LastError());
  return {};
}

}  // namespace orvex::db
