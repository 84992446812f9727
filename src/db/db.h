#pragma once
// Our thin RAII layer over the SQLite C API, the connection pool, and the migration runner.
//
// Errors carry SQLite's own message text (sqlite3_errmsg), because pages show it to the user.
// No exception crosses this layer.
//
// The pool: every connection gets foreign_keys 1, journal_mode WAL and busy_timeout 5000
// before first use. A caller borrows a connection for the length of one operation
// (Pool::Borrow returns a Lease that gives it back on destruction); connections are opened on
// demand and kept idle for reuse, so many readers can work at once while WAL lets one writer
// proceed beside them. There is no upper bound, matching the "no pool limits" rule; in
// practice the number of connections never exceeds the number of concurrent requests. After a
// burst the connections beyond a small warm set that stay unused for a while are closed by the
// pool's sweeper, so their descriptors and page caches come back.
//
// Why this shape: an SQLite connection is cheap to keep but must not be used by two threads at
// once, and a single shared connection under a lock would serialise every reader behind the
// writer, which is exactly what WAL exists to avoid. So each operation holds a connection of
// its own for its length and nothing longer. Idle connections are reused last-in first-out,
// which keeps the page cache of the most recently used connection warm. The pool mutex only
// guards the idle list; opening a new connection happens outside it. A connection comes back
// with no transaction open (a forgotten one is rolled back on return). Leases must not outlive
// their pool.
//
// Statements are kept prepared per connection: Connection::Prepare hands out the connection's
// cached copy of a statement it has seen before (sqlite3_prepare_v3 with
// SQLITE_PREPARE_PERSISTENT), and the Statement's end resets it and clears its bindings instead
// of finalizing it. Parsing and planning a join costs more than running it on a small table,
// and every page's session check runs the same few statements. The cache is bounded; a
// statement that is already in use on the connection (the same text twice at once) and any
// statement beyond the bound are prepared afresh and finalized as before.
//
// Write transactions start with BEGIN IMMEDIATE: they take the write lock up front, so a second
// writer waits on busy_timeout instead of failing with SQLITE_BUSY when a deferred read
// transaction tries to upgrade. Reads are plain statements in autocommit mode.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvex::db {

// Gives a connection handle the collations the program's statements name (GERMAN). Every
// Connection has them; for tools that open SQLite themselves. False when SQLite refused.
bool RegisterCollations(sqlite3* raw);

class Connection;
class StatementCache;
class Pool;
class Tx;

// A write passing the pool's write gate (see Pool::HoldWrites); leaves it when destroyed, on
// the thread that entered. Passes nest: a write inside a write of the same thread passes freely.
class WritePass {
 public:
  WritePass() = default;
  WritePass(WritePass&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), counted_(o.counted_) {}
  WritePass& operator=(WritePass&& o) noexcept;
  ~WritePass() { leave(); }
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  friend class Pool;
  WritePass(Pool* pool, bool counted) : pool_(pool), counted_(counted) {}
  void leave();
  Pool* pool_ = nullptr;
  bool counted_ = false;  // the outermost pass of its thread: counted among the gate's writers
};

// The error of a query that must yield one row and yields none. Callers test its kind
// (Error::Kind::NoRows), never its text.
Error NoRows();

// A prepared statement. Bind indexes start at 1. Step() yields true while there is a row.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view value);  // bound as TEXT
  Statement& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Statement& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  template <typename T>
  Statement& Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : BindNull(index);
  }

  // Advances: true = a row is ready, false = done. Errors carry sqlite3_errmsg.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Status Exec();
  Status Reset();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;            // "" for NULL
  // The text without a copy; valid until the next Step, Reset or the statement's end.
  std::string_view TextView(int col) const;   // "" for NULL
  std::optional<std::string> OptText(int col) const;
  std::optional<std::int64_t> OptInt(int col) const;
  std::string Blob(int col) const;
  int ColumnCount() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, Pool* pool, bool* cached_in_use = nullptr)
      : stmt_(stmt), db_(db), pool_(pool), cached_in_use_(cached_in_use) {}
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // The pool of the connection (nullptr for a file opened on its own) and, while a writing
  // statement runs outside a transaction, its pass through the pool's write gate.
  Pool* pool_ = nullptr;
  WritePass pass_;
  // Set when the statement belongs to the connection's cache: the flag that marks it taken,
  // cleared (after a reset) when this Statement ends.
  bool* cached_in_use_ = nullptr;
  Status bind_error_;  // first bind failure, reported by Step/Exec
};

// The prepared statements a connection keeps, by SQL text.
class StatementCache {
 public:
  // At most this many statements are kept per connection. The program's statements with all
  // their filter variants stay well below it.
  static constexpr std::size_t kCapacity = 128;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }
  // Finalizes every kept statement (none may be in use).
  void Clear();

  // The statement is kept prepared and may be handed out; `in_use` is its taken flag.
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // The entry of `sql`, or nullptr when the text was never kept.
  Entry* Find(std::string_view sql);
  // Keeps `stmt` under `sql`; nullptr (nothing kept) when the cache is full.
  Entry* Add(std::string_view sql, sqlite3_stmt* stmt);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, Entry, textHash, std::equal_to<>> entries_;
};

// How a connection is opened. The defaults are the live database's three settings; backup
// files are opened with journal_mode DELETE (writable) or read-only without a journal change.
struct OpenOptions {
  bool uri = false;                 // `path` may be an SQLite URI ("file:…?mode=ro")
  bool read_only = false;           // opened read-only; the file must exist
  bool foreign_keys = true;         // PRAGMA foreign_keys = 1
  std::string journal_mode = "WAL"; // PRAGMA journal_mode = <this>; empty leaves it unchanged
  int busy_timeout_ms = 5000;       // PRAGMA busy_timeout
};

// One SQLite connection. Not thread-safe: one user at a time (the pool guarantees that), which
// is why it is opened with SQLITE_OPEN_NOMUTEX. Statements prepared on it must be destroyed
// before the connection goes back to the pool.
class Connection {
 public:
  // Opens `path` (created if missing) with the three settings. `uri` allows "file:…?mode=ro".
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, bool uri = false);
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const OpenOptions& options);
  ~Connection();

  // The connection's kept statement for `sql` (prepared on first use), or a fresh one when that
  // statement is in use right now or the cache is full.
  Result<Statement> Prepare(std::string_view sql);
  // The number of statements the connection keeps prepared (tests).
  std::size_t CachedStatements() const { return cache_.Size(); }
  // Runs a script of several statements (sqlite3_exec).
  Status ExecScript(std::string_view sql);
  // Prepares, binds nothing, runs to the end.
  Status Exec(std::string_view sql);
  std::int64_t LastInsertRowID() const;
  int Changes() const;
  // True while an explicit transaction is open on this connection.
  bool InTransaction() const;
  sqlite3* Raw() { return db_; }
  // Turns the connection's current error into an Error with SQLite's message.
  Error LastError() const;

 private:
  friend class Pool;
  explicit Connection(sqlite3* db) : db_(db) {}
  // Prepares without the cache.
  Result<sqlite3_stmt*> prepareRaw(std::string_view sql, unsigned flags);
  sqlite3* db_ = nullptr;
  Pool* pool_ = nullptr;  // set while borrowed from a pool: its statements pass the write gate
  StatementCache cache_;  // cleared by the destructor before the handle closes
};

class Pool;

// While it lives, the connection's page cache (and with it the sorter's memory) may grow to
// Pool::kSortCacheKiB; at its end the limit goes back to Pool::kCacheKiB, which frees the pages
// beyond it. For the reads a person waits for; a connection keeps only the small cache between
// them. It must end before its connection goes back to the pool (declare it after the Lease).
class SortCache {
 public:
  SortCache() = default;
  static Result<SortCache> On(Connection& conn);
  SortCache(SortCache&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  SortCache& operator=(SortCache&& o) noexcept;
  ~SortCache();

 private:
  explicit SortCache(Connection* conn) : conn_(conn) {}
  void end();
  Connection* conn_ = nullptr;
};

// A borrowed connection; returns to the pool when destroyed.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  friend class Pool;
  friend Result<Tx> BeginOn(Lease lease);
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// A transaction on a borrowed connection. Rolls back on destruction unless committed.
// Begin uses "BEGIN IMMEDIATE" for writers so that two writers queue on busy_timeout instead
// of failing with a deadlock-style SQLITE_BUSY at the first write.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Connection& Conn() { return *conn_; }
  Connection* operator->() { return &*conn_; }
  Status Commit();
  void Rollback();

 private:
  friend class Pool;
  friend Result<Tx> BeginOn(Lease lease);
  Tx(Lease lease, WritePass pass) : lease_(std::move(lease)), conn_(&*lease_), pass_(std::move(pass)) {}
  Lease lease_;
  Connection* conn_;
  WritePass pass_;  // the transaction's pass through the write gate, left at its end
  bool done_ = false;
};

// Begins a write transaction on an already borrowed connection (runMigrationNoFK needs the
// pragmas and the transaction on one connection).
Result<Tx> BeginOn(Lease lease);

// The database handle: a pool of connections to one file, safe for many threads.
//
// The write gate: every write passes it — a transaction from Begin, and a writing statement run
// outside a transaction (ExecScript does not: it is for migrations and tests). A restore holds
// it (HoldWrites) from the safety backup until the copy is in place and the sessions are gone,
// so no confirmed write can fall between the two files. Writers wait while it is held, at most
// kWriteWait (the busy timeout), then fail with Error::Kind::Busy. The holding thread's own
// writes pass. The write generation grows when a hold begins and when it ends; a request that
// pins the generation it read before checking its session (WritePin) has its writes refused
// with Error::Kind::SessionEnded once a restore began after that, because the restore removed
// every session.
class Pool {
 public:
  static constexpr std::chrono::milliseconds kWriteWait{5000};

  // Holds the write gate while it lives: made by HoldWrites, released when destroyed.
  class WriteHold {
   public:
    WriteHold(WriteHold&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    WriteHold& operator=(WriteHold&&) = delete;
    ~WriteHold();

   private:
    friend class Pool;
    explicit WriteHold(Pool* pool) : pool_(pool) {}
    Pool* pool_;
  };
  // Closes the gate, then waits until the writes in flight have ended (a write of the calling
  // thread must not be open: it would wait for itself). One hold at a time; a second waits.
  WriteHold HoldWrites();
  std::uint64_t WriteGeneration() const;
  // Passes the gate for one write (Begin and the statements call it).
  Result<WritePass> EnterWrite();

  // Idle connections kept however long they wait, and how long one beyond them may wait
  // unused before it is closed.
  static constexpr std::size_t kWarmConnections = 4;
  static constexpr std::chrono::seconds kIdleClose{30};
  // Page cache limit of a pooled connection (PRAGMA cache_size), in KiB: SQLite's default, and
  // while a SortCache lives on it. SQLite's sorter keeps as much in memory as the page cache may
  // hold, so the larger limit keeps the sort of a long stock list out of a temporary file.
  static constexpr int kCacheKiB = 2000;
  static constexpr int kSortCacheKiB = 64 * 1024;

  ~Pool();
  // Opens the pool and pings the database (a missing folder fails here).
  static Result<std::shared_ptr<Pool>> Open(const std::string& path);

  Result<Lease> Borrow();
  Result<Tx> Begin();
  const std::string& Path() const { return path_; }
  // Closes idle connections (restore swaps the file underneath).
  void CloseIdle();
  // Closes the idle connections beyond the warm set that were given back before `cutoff`
  // (the sweeper calls it with now - kIdleClose); returns how many it closed.
  std::size_t CloseIdleSince(std::chrono::steady_clock::time_point cutoff);
  std::size_t IdleCount();

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  friend class WritePass;
  friend class WritePin;
  explicit Pool(std::string path) : path_(std::move(path)) {}
  void giveBack(std::unique_ptr<Connection> conn);
  void leaveWrite();
  void releaseHold();
  mutable std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int gate_writers_ = 0;
  bool gate_held_ = false;
  std::thread::id gate_holder_;
  std::uint64_t generation_ = 0;  // guarded by gate_mu_
  void sweep(std::stop_token stop);
  std::string path_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // the longest idle first; reuse takes the back
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;  // last: stopped and joined before the rest goes
};

using DB = std::shared_ptr<Pool>;

// Ties the writes of the calling thread (a request's handler) to the write generation read
// before its session was checked: while the pin lives, its writes fail with
// Error::Kind::SessionEnded when a restore began since. A restore run by the pinned thread
// itself moves the pin to the state it left. Pins nest.
class WritePin {
 public:
  WritePin(const Pool& pool, std::uint64_t generation);
  ~WritePin();
  WritePin(const WritePin&) = delete;
  WritePin& operator=(const WritePin&) = delete;

 private:
  const Pool* prev_pool_;
  std::uint64_t prev_generation_;
};

// What a person is told about a failed database operation: a German sentence by SQLite's
// result code (a full disk, a damaged file, a busy database, …); SQLite's English text belongs in
// the log. An error without an SQLite code is ours and already says what happened: its text.
std::string UserText(const Error& e);

// Opens the database handle at `path` ("DB öffnen" is added by the caller).
Result<DB> Open(const std::string& path);
// Applies every embedded migration that the database has not recorded yet.
Status Migrate(const DB& db);
// The names of the embedded migration files.
Result<std::set<std::string>> KnownMigrations();

// Embedded migration scripts (generated at build time from src/db/migrations).
std::span<const EmbeddedFile> MigrationFiles();

// Copies the database file at `src_path` into the connection `dst` with the online backup API,
// in one transaction on `dst`. A stop requested on `cancel` ends it with "interrupted" and
// leaves `dst` as it was.
Status BackupInto(Connection& dst, const std::string& src_path, std::stop_token cancel = {});

}  // namespace orvex::db
