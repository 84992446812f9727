/*
 * Exercises the database layer against real SQLite files, with a fresh folder and pool in each
 * test. Work runs from Open to a pool, from Borrow or Begin to a connection, and from Prepare
 * through Bind to Step or Exec, with failures carried back as values. A lease gives its connection
 * back when it goes out of scope, so many tests use inner blocks to fix the moment of return.
 * Rows, Scalar and MustExec borrow a connection of their own and so see only what others have
 * committed.
 */
#include "db/db.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_util.h"

namespace orvex::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MustExec;
using testing::MustOpen;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;

TEST(OpenTest, FailsAtOnceWhenTheFolderIsMissing) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the absent "missing" folder is
  // enough to make opening fail.
  auto db = Open(dir.File("missing/orvex.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "unable to open database file");
}

TEST(OpenTest, FailsAtOnceOnAFileThatIsNoDatabase) {
  TempDir dir;
  // SQLite does not look at a file's header until the first real access. The wrong content can be
  // reported by Open itself only because opening already touches the file.
  std::ofstream(dir.File("junk.db")) << std::string(4096, 'x');
  auto db = Open(dir.File("junk.db"));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "file is not a database");
}

TEST(OpenTest, CreatesTheFileInWalMode) {
  TempDir dir;
  auto db = MustOpen(dir.File("new.db"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(dir.File("new.db")));
  MustExec(db, "CREATE TABLE t (x)");
  // Checked while the pool is still open, because SQLite normally removes the -wal file when the
  // last connection closes.
  EXPECT_TRUE(std::filesystem::exists(dir.File("new.db-wal")));
}

// Each connection the pool opens, not just the first, carries the three settings.
TEST(PoolTest, EveryConnectionHasTheThreeSettings) {
  TempDir dir;
  auto db = MustOpen(dir.File("p.db"));
  ASSERT_TRUE(db);
  // The leases are kept side by side so that the pool has to open further connections. Returned
  // after each round, one connection could serve all three borrows and the test would prove
  // nothing.
  std::vector<Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = db->Borrow();
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    leases.push_back(std::move(*lease));
  }
  EXPECT_NE(leases[0]->Raw(), leases[1]->Raw());
  for (auto& lease : leases) {
    // Foreign keys and busy timeout belong to a connection, while WAL mode is stored in the
    // database file. Text(0) reads the number as text, hence "5000" for a wait of five seconds.
    for (auto [pragma, want] : {std::pair{"PRAGMA foreign_keys", "1"},
                                std::pair{"PRAGMA journal_mode", "wal"},
                                std::pair{"PRAGMA busy_timeout", "5000"}}) {
      auto stmt = lease->Prepare(pragma);
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->Step().value_or(false)) << pragma;
      EXPECT_EQ(stmt->Text(0), want) << pragma;
    }
  }
}

TEST(PoolTest, AConnectionComesBackWithoutAnOpenTransaction) {
  TempDir dir;
  auto db = MustOpen(dir.File("p.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (x)");
  {
    auto lease = db->Borrow();
    ASSERT_TRUE(lease.has_value());
    // The script leaves its transaction open on purpose, and the end of the block returns the
    // connection in that state.
    ASSERT_TRUE((*lease)->ExecScript("BEGIN; INSERT INTO t VALUES (1);").has_value());
  }
  auto lease = db->Borrow();
  ASSERT_TRUE(lease.has_value());
  // Both checks are needed. The count comes from another connection, which would read 0 even if
  // the insert were still pending, and this one shows that nothing is pending. Together they mean
  // the insert was rolled back.
  EXPECT_FALSE((*lease)->InTransaction());
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), "0");
}

// The large page cache of a sorting read lives only as long as its SortCache, also when it is
// moved, so a connection goes back to the pool with the small one.
TEST(PoolTest, TheSortCacheEndsWithItsScope) {
  TempDir dir;
  auto db = MustOpen(dir.File("p.db"));
  ASSERT_TRUE(db);
  auto lease = db->Borrow();
  ASSERT_TRUE(lease.has_value());
  // Reads the setting on the leased connection itself, since cache_size is kept per connection.
  // SQLite reports a size given in KiB as a negative number, which is why the expected constants
  // carry a minus sign. A failed read gives 0.
  auto limit = [&] {
    auto stmt = (*lease)->Prepare("PRAGMA cache_size");
    return stmt && stmt->Step().value_or(false) ? stmt->Int(0) : 0;
  };
  EXPECT_EQ(limit(), -Pool::kCacheKiB);
  {
    auto cache = SortCache::On(**lease);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(limit(), -Pool::kSortCacheKiB);
    SortCache moved = std::move(*cache);
    *cache = SortCache();  // the moved-from one ends nothing
    // Had the move left the old object in charge of the connection, assigning over it would
    // already have brought back the small cache here.
    EXPECT_EQ(limit(), -Pool::kSortCacheKiB);
  }
  EXPECT_EQ(limit(), -Pool::kCacheKiB);
}

// Counts the process's open files through Linux's /proc. Each call also counts the descriptor used
// for the listing itself, so the results are good for comparing with each other, not as exact
// totals.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PoolTest, ConnectionsOfABurstAreClosedAfterIdlingButAWarmSetStays) {
  TempDir dir;
  auto db = MustOpen(dir.File("p.db"));
  ASSERT_TRUE(db);
  const int before = openDescriptors();
  {
    std::vector<Lease> burst;
    // Twelve leases alive at once need twelve connections, and leaving the block returns them
    // together.
    for (int i = 0; i < 12; ++i) {
      auto lease = db->Borrow();
      ASSERT_TRUE(lease.has_value());
      ASSERT_TRUE((*lease)->Exec("SELECT 1").has_value());
      burst.push_back(std::move(*lease));
    }
  }
  // Twelve and no more: a connection opened earlier and passed over by the burst would show up
  // here as an extra idle one.
  EXPECT_EQ(db->IdleCount(), 12u);
  const int during = openDescriptors();
  EXPECT_GT(during, before);
  const auto now = std::chrono::steady_clock::now();
  // The cutoff is compared with the last use. All twelve were used within the last hour, so a
  // cutoff one hour back closes none.
  EXPECT_EQ(db->CloseIdleSince(now - std::chrono::hours(1)), 0u) << "recently used ones stay";
  // A cutoff one second ahead makes all twelve count as idle too long, yet the warm set is held
  // back from closing.
  EXPECT_EQ(db->CloseIdleSince(now + std::chrono::seconds(1)), 12u - Pool::kWarmConnections);
  EXPECT_EQ(db->IdleCount(), Pool::kWarmConnections);
  // An upper bound rather than an exact number, because a connection in WAL mode can hold its -wal
  // file open besides the database, so closing one may free more than one descriptor.
  EXPECT_LE(openDescriptors(), during - static_cast<int>(12u - Pool::kWarmConnections))
      << "each closed connection gave its files back";
  // The warm ones still serve.
  EXPECT_EQ(Scalar(db, "SELECT 7"), "7");
}

TEST(StatementTest, ErrorsCarrySqliteMessages) {
  TempDir dir;
  auto db = MustOpen(dir.File("s.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (x TEXT UNIQUE NOT NULL)");
  auto conn = db->Borrow();
  ASSERT_TRUE(conn.has_value());

  auto bad = (*conn)->Prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "near \"SELEC\": syntax error");

  ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES ('a')").has_value());
  auto dup = (*conn)->Exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  // SQLite names the table and column in this text, so the check also shows that the message is
  // the detailed one of the connection and not the general text of the result code.
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: t.x");
  // Only a unique-key violation is a duplicate; callers ignore it and report everything else.
  EXPECT_TRUE(dup.error().Is(Error::Kind::Duplicate));
  EXPECT_FALSE(bad.error().Is(Error::Kind::Duplicate));

  // A failed bind is reported by the step that follows, not lost.
  auto stmt = (*conn)->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(stmt.has_value());
  // Parameters count from 1 and the statement has a single one, so index 2 is out of range. Bind
  // returns the statement for chaining and has no way to hand back an error at this point.
  stmt->Bind(2, "b");
  auto st = stmt->Exec();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "column index out of range");

  // The first insert passes and the second fails, so the script's error has to come from the
  // statement that stopped it.
  auto script = (*conn)->ExecScript("INSERT INTO t VALUES ('c'); INSERT INTO t VALUES (NULL);");
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().Message(), "NOT NULL constraint failed: t.x");
}

TEST(StatementTest, ValuesRoundTrip) {
  TempDir dir;
  auto db = MustOpen(dir.File("s.db"));
  ASSERT_TRUE(db);
  auto conn = db->Borrow();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE v (i INTEGER, d REAL, t TEXT, b BLOB)").has_value());
  auto ins = (*conn)->Prepare("INSERT INTO v VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins.has_value());
  // The explicit length matters: without it the string would end at the NUL and hold only "a".
  const std::string blob("a\0b", 3);
  // 1 << 40 is 1099511627776, which does not fit in 32 bits, so a value narrowed on its way in or
  // out would be noticed.
  ins->Bind(1, std::int64_t{1} << 40).Bind(2, 2.5).Bind(3, std::string("grün\0x", 6)).BindBlob(4, blob);
  ASSERT_TRUE(ins->Exec().has_value());
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // must come before the second round of binds.
  ASSERT_TRUE(ins->Reset().has_value());
  // Covers both ways to store NULL, an empty optional and an explicit BindNull.
  ins->Bind(1, std::optional<std::int64_t>{}).BindNull(2).Bind(3, std::optional<std::string>{}).BindNull(4);
  ASSERT_TRUE(ins->Exec().has_value());
  // Changes counts the rows of the latest insert alone, so it is 1 although two rows are stored by
  // now. The second row has row id 2.
  EXPECT_EQ((*conn)->Changes(), 1);
  EXPECT_EQ((*conn)->LastInsertRowID(), 2);

  auto sel = (*conn)->Prepare("SELECT i, d, t, b FROM v ORDER BY rowid");
  ASSERT_TRUE(sel.has_value());
  ASSERT_TRUE(sel->Step().value_or(false));
  // Result columns count from 0, whereas the parameters bound above count from 1.
  EXPECT_EQ(sel->Int(0), std::int64_t{1} << 40);
  EXPECT_EQ(sel->Double(1), 2.5);
  EXPECT_EQ(sel->Text(2), std::string("grün\0x", 6));  // embedded NUL kept
  EXPECT_EQ(sel->TextView(2), std::string_view("grün\0x", 6));
  EXPECT_EQ(sel->Blob(3), blob);
  EXPECT_EQ(sel->OptInt(0), std::optional<std::int64_t>(std::int64_t{1} << 40));
  ASSERT_TRUE(sel->Step().value_or(false));
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(sel->IsNull(c));
  // Text and TextView turn NULL into an empty string, so a caller that must tell the two apart
  // needs IsNull or the Opt forms.
  EXPECT_EQ(sel->Text(2), "");
  EXPECT_EQ(sel->TextView(2), "");
  EXPECT_EQ(sel->OptText(2), std::nullopt);
  EXPECT_EQ(sel->OptInt(0), std::nullopt);
  // The fallback is true here, so a failing step breaks the check as well and only a proper end of
  // the rows passes.
  EXPECT_FALSE(sel->Step().value_or(true));

  // An empty view without storage is an empty text and an empty blob, not NULL.
  ASSERT_TRUE((*conn)->Exec("DELETE FROM v").has_value());
  ASSERT_TRUE(ins->Reset().has_value());
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL, so the
  // binding code has to treat this case separately.
  ins->Bind(1, 0).Bind(2, 0.0).Bind(3, std::string_view{}).BindBlob(4, std::string_view{});
  ASSERT_TRUE(ins->Exec().has_value());
  // If the text had been stored as NULL, its length would be NULL too and the whole concatenation
  // would read "NULL".
  EXPECT_EQ(Scalar(db, "SELECT typeof(t) || ',' || typeof(b) || ',' || length(t) FROM v"), "text,blob,0");
}

// A kept statement comes back as if freshly prepared: from its first row, with no parameter
// of the last use still bound, and without the read snapshot of a use that stopped early
// (otherwise the connection would keep seeing the data as it was then).
TEST(StatementCacheTest, AReusedStatementStartsFresh) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
  auto reader = db->Borrow();
  // A second connection is needed: SQLite's snapshots separate connections, and a connection sees
  // its own writes anyway.
  auto writer = db->Borrow();
  ASSERT_TRUE(reader.has_value() && writer.has_value());
  const std::size_t before = (*reader)->CachedStatements();
  // The bare parameter is selected as a column so that its binding can be read back from the row.
  // An unbound parameter reads as NULL.
  const std::string_view sql = "SELECT x, ? FROM t ORDER BY x";
  {
    auto st = (*reader)->Prepare(sql);
    ASSERT_TRUE(st.has_value());
    st->Bind(1, "alt");
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Text(1), "alt");
  }  // left after the first of two rows
  // Committed while the reader's first statement has been dropped halfway. Row 3 appears below
  // only if dropping it also ended its read snapshot.
  ASSERT_TRUE((*writer)->Exec("INSERT INTO t VALUES (3)").has_value());
  auto st = (*reader)->Prepare(sql);
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> rows;
  while (st->Step().value_or(false))
    rows.push_back(st->Text(0) + (st->IsNull(1) ? "|NULL" : "|bound"));
  EXPECT_THAT(rows, ElementsAre("1|NULL", "2|NULL", "3|NULL"));
  // Two uses of the same text add one entry, and the entry is counted even while its statement is
  // in use.
  EXPECT_EQ((*reader)->CachedStatements(), before + 1);
}

// The same text twice at once (a query inside the loop of the same query) gets a statement of
// its own; past the cache's bound statements still work, uncached.
TEST(StatementCacheTest, SameTextAtOnceAndBeyondTheBound) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
  auto conn = db->Borrow();
  ASSERT_TRUE(conn.has_value());
  const std::size_t before = (*conn)->CachedStatements();
  const std::string_view sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  std::vector<std::string> pairs;
  auto outer = (*conn)->Prepare(sql);
  ASSERT_TRUE(outer.has_value());
  outer->Bind(1, 0);
  // For x = 1 the inner query yields 1 and 2, for x = 2 only 2, giving "11", "12", "22". With one
  // shared statement, the inner bind and steps would disturb the position of the outer loop.
  while (outer->Step().value_or(false)) {
    auto inner = (*conn)->Prepare(sql);
    ASSERT_TRUE(inner.has_value());
    inner->Bind(1, outer->Int(0));
    while (inner->Step().value_or(false)) pairs.push_back(outer->Text(0) + inner->Text(0));
  }
  EXPECT_THAT(pairs, ElementsAre("11", "12", "22"));
  EXPECT_EQ((*conn)->CachedStatements(), before + 1);

  // Each number makes a new text, two more than the cache can hold, so at least the last ones run
  // without a free place.
  for (std::size_t i = 0; i < StatementCache::kCapacity + 2; ++i) {
    auto st = (*conn)->Prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int(0), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ((*conn)->CachedStatements(), StatementCache::kCapacity);
}

TEST(TxTest, RollsBackUnlessCommitted) {
  TempDir dir;
  auto db = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (x)");
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES ('dropped')").has_value());
  }
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES ('rolled back')").has_value());
    // Ends the transaction early while the object lives on. The commit that follows must report
    // failure, not claim that the insert was stored.
    tx->Rollback();
    EXPECT_FALSE(tx->Commit().has_value());  // finished transactions stay finished
  }
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES ('kept')").has_value());
    Tx moved(std::move(*tx));  // the moved-from one must not roll back on destruction
    ASSERT_TRUE(moved.Commit().has_value());
  }
  EXPECT_THAT(Rows(db, "SELECT x FROM t"), ElementsAre("kept"));
}

// Writers queue on the busy timeout instead of failing while readers keep reading.
TEST(TxTest, ConcurrentWritersAndReadersDoNotFail) {
  TempDir dir;
  auto db = MustOpen(dir.File("c.db"));
  ASSERT_TRUE(db);
  MustExec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER)");
  constexpr int kWriters = 4, kReaders = 4, kWrites = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::string first_error;
  std::mutex error_mu;
  // Called from several threads. The counter and the text change under one lock, so the text kept
  // belongs to the first failure counted.
  auto fail = [&](const Error& e) {
    std::lock_guard lock(error_mu);
    if (failures++ == 0) first_error = e.Message();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by copy because the loop variable changes, and goes out of
    // scope, while the thread still runs.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto tx = db->Begin();
        if (!tx) { fail(tx.error()); continue; }
        {
          // Reading before writing is the hard case. A SQLite transaction that began as a reader
          // cannot become a writer once another connection has committed; it is refused at once,
          // without waiting for the busy timeout. The test therefore depends on Begin claiming the
          // write lock from the start.
          auto count = (*tx)->Prepare("SELECT count(*) FROM t");
          // The negated Step tests for an error, not for a missing row. Leaving the round by
          // continue destroys the transaction, which rolls it back.
          if (!count || !count->Step()) { fail(Error("count")); continue; }
        }
        auto ins = (*tx)->Prepare("INSERT INTO t (w) VALUES (?)");
        if (!ins) { fail(ins.error()); continue; }
        ins->Bind(1, w);
        if (auto st = ins->Exec(); !st) { fail(st.error()); continue; }
        if (auto st = tx->Commit(); !st) fail(st.error());
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing) {
        auto conn = db->Borrow();
        if (!conn) { fail(conn.error()); return; }
        auto stmt = (*conn)->Prepare("SELECT count(*) FROM t");
        if (!stmt) { fail(stmt.error()); return; }
        if (auto row = stmt->Step(); !row) fail(row.error());
        std::this_thread::yield();  // leave the writers room on small machines
      }
    });
  }
  // The first four threads are the writers, in the order they were added. They must be joined
  // before the flag drops, and the readers only after it, since a reader loops until then.
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  writing = false;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  // All threads have been joined, so the text can be read without the lock.
  EXPECT_EQ(failures.load(), 0) << first_error;
  // Four writers with 50 inserts each must leave 200 rows, which also reveals a commit that was
  // lost without an error.
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), std::to_string(kWriters * kWrites));
}

TEST(BackupIntoTest, ReplacesTheLiveDatabaseWithTheFile) {
  TempDir dir;
  {
    auto src = MustOpen(dir.File("src.db"));
    ASSERT_TRUE(src);
    MustExec(src, "CREATE TABLE kept (x); INSERT INTO kept VALUES ('aus der Sicherung');");
  }
  auto live = MustOpen(dir.File("live.db"));
  ASSERT_TRUE(live);
  MustExec(live, "CREATE TABLE gone (x); INSERT INTO gone VALUES (1);");
  {
    auto conn = live->Borrow();
    ASSERT_TRUE(conn.has_value());
    // The connection is the target and the path is the source: the file's content replaces what
    // the connection has open.
    auto st = BackupInto(**conn, dir.File("src.db"));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  EXPECT_THAT(Rows(live, "SELECT name FROM sqlite_master WHERE type = 'table'"), ElementsAre("kept"));
  EXPECT_EQ(Scalar(live, "SELECT x FROM kept"), "aus der Sicherung");

  auto conn = live->Borrow();
  ASSERT_TRUE(conn.has_value());
  // A missing source has to be an error. Were it created on the spot, an empty database would be
  // copied over the live one.
  auto missing = BackupInto(**conn, dir.File("nothing-here.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("unable to open database file"));
}

TEST(BackupIntoTest, StopAfterTheFirstStepLeavesTheLiveDatabaseAsItWas) {
  // A source of several steps' worth of pages: the stop comes with pages already copied into
  // the open transaction, which must be rolled back.
  TempDir dir;
  {
    auto src = MustOpen(dir.File("src.db"));
    ASSERT_TRUE(src);
    // 3000 rows of 3000 random bytes make about 9 MB.
    MustExec(src, "CREATE TABLE big (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 3000) INSERT INTO big SELECT randomblob(3000) FROM n;");
  }
  auto live = MustOpen(dir.File("live.db"));
  ASSERT_TRUE(live);
  MustExec(live, "CREATE TABLE gone (x); INSERT INTO gone VALUES (1);");
  std::stop_source stop;
  // Requested before the call, so the result does not depend on the timing of a second thread.
  stop.request_stop();
  {
    auto conn = live->Borrow();
    ASSERT_TRUE(conn.has_value());
    auto st = BackupInto(**conn, dir.File("src.db"), stop.get_token());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "interrupted");
  }
  EXPECT_THAT(Rows(live, "SELECT name FROM sqlite_master WHERE type = 'table'"), ElementsAre("gone"));
  // Compares more than the table list, because pages copied halfway could leave the names intact
  // and still damage the file.
  EXPECT_EQ(Scalar(live, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(live, "SELECT count(*) FROM gone"), "1");
}

TEST(ConnectionOpenTest, ReadOnlyUriLeavesTheJournalModeAlone) {
  TempDir dir;
  {
    OpenOptions delete_mode;
    // WAL mode is recorded in the file and would be met again by the next connection, so the file
    // is made without it.
    delete_mode.journal_mode = "DELETE";
    auto conn = Connection::Open(dir.File("b.db"), delete_mode);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (x)").has_value());
  }
  OpenOptions ro;
  ro.uri = true;
  ro.read_only = true;
  ro.journal_mode.clear();
  // The file: prefix and the mode parameter are understood only when URI handling is on, which is
  // why the options set it.
  auto conn = Connection::Open("file:" + dir.File("b.db") + "?mode=ro", ro);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto mode = (*conn)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->Step().value_or(false));
  EXPECT_EQ(mode->Text(0), "delete");
  auto write = (*conn)->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Message(), "attempt to write a readonly database");
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.db-wal")));
}

}  // namespace
}  // namespace orvex::db

namespace orvex::db {
namespace {

// The write gate a restore holds: other threads' writes (a transaction, an autocommit write)
// wait and fail with Busy after the bounded wait, reads go on, the holding thread writes; a
// request pinned to the generation before a restore has its writes refused afterwards.
TEST(WriteGate, HoldsOtherWritersBoundedAndRefusesPinnedOnesAfterARestore) {
  testing::TempDir dir;
  DB db = testing::MustOpen(dir.File("gate.db"));
  testing::MustExec(db, "CREATE TABLE t (x TEXT)");
  // Writes one row outside an explicit transaction. The macros return early on an error, and the
  // statement, declared after the lease, is finished before the connection goes back.
  auto insert = [&](std::string_view x) -> Status {
    ORVEX_ASSIGN_OR_RETURN(lease, db->Borrow());
    ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("INSERT INTO t (x) VALUES (?)"));
    st.Bind(1, x);
    return st.Exec();
  };
  // The same write inside a transaction. If the insert is refused, the early return destroys the
  // transaction and so rolls it back.
  auto inTransaction = [&](std::string_view x) -> Status {
    ORVEX_ASSIGN_OR_RETURN(tx, db->Begin());
    ORVEX_ASSIGN_OR_RETURN(st, tx->Prepare("INSERT INTO t (x) VALUES (?)"));
    st.Bind(1, x);
    ORVEX_TRY(st.Exec());
    return tx.Commit();
  };

  // Taken before any hold, this is the number a request would have remembered from before the
  // restore.
  const std::uint64_t before = db->WriteGeneration();
  {
    const Pool::WriteHold hold = db->HoldWrites();
    // The lambda borrows a connection by itself, so the exemption has to follow the thread that
    // holds the gate, not one particular connection.
    ASSERT_TRUE(insert("holder")) << "the holding thread writes";
    ASSERT_TRUE(inTransaction("holder-tx"));
    Status other_insert, other_tx;
    std::vector<std::string> read;
    std::thread a([&] { other_insert = insert("other"); });
    std::thread b([&] { other_tx = inTransaction("other-tx"); });
    std::thread c([&] { read = testing::Rows(db, "SELECT x FROM t ORDER BY rowid"); });
    // The threads are joined while the hold is still in force. The writers must therefore give up
    // on their own; if they waited without limit, this join would never return.
    a.join();
    b.join();
    c.join();
    ASSERT_FALSE(other_insert);
    EXPECT_TRUE(other_insert.error().Is(Error::Kind::Busy));
    EXPECT_EQ(other_insert.error().Message(), "Wiederherstellung läuft, bitte erneut versuchen");
    ASSERT_FALSE(other_tx);
    EXPECT_TRUE(other_tx.error().Is(Error::Kind::Busy));
    EXPECT_THAT(read, ElementsAre("holder", "holder-tx")) << "reads go on while writes are held";
  }
  EXPECT_TRUE(insert("after")) << "released: writes pass again";

  // A request whose session was read before the restore: refused; a fresh one passes.
  Status pinned_old, pinned_new;
  // The pin is made on a thread of its own, as for a request, and leaves the writes of the main
  // thread alone.
  std::thread old_request([&] {
    const WritePin pin(*db, before);
    pinned_old = inTransaction("stale");
  });
  old_request.join();
  ASSERT_FALSE(pinned_old);
  // Not Busy, since a retry under the same pin would be refused again.
  EXPECT_TRUE(pinned_old.error().Is(Error::Kind::SessionEnded));
  // The generation is read in the capture, on the main thread and after the hold, so the pin is
  // current.
  std::thread new_request([&, now = db->WriteGeneration()] {
    const WritePin pin(*db, now);
    pinned_new = insert("fresh");
  });
  new_request.join();
  EXPECT_TRUE(pinned_new);

  // The request that runs the restore carries on after it.
  {
    // The hold inside raises the generation. Without an exception for the thread that held it,
    // this pin would now be as stale as the one above.
    const WritePin pin(*db, db->WriteGeneration());
    { const Pool::WriteHold hold = db->HoldWrites(); }
    EXPECT_TRUE(insert("restorer"));
  }
  // The refused texts "other", "other-tx" and "stale" are missing, so a refused write left nothing
  // behind.
  EXPECT_THAT(testing::Rows(db, "SELECT x FROM t ORDER BY rowid"),
              ElementsAre("holder", "holder-tx", "after", "fresh", "restorer"));
}

}  // namespace
}  // namespace orvex::db

namespace orvex::db {
namespace {

// Real SQLite failures keep their extended result code through wrapping, and a person is told
// the cause in German after our own prefixes, never SQLite's English text.
TEST(UserText, SaysTheCauseInGermanAndKeepsTheCode) {
  testing::TempDir dir;
  DB db = testing::MustOpen(dir.File("full.db"));
  testing::MustExec(db, "CREATE TABLE t (x BLOB, name TEXT UNIQUE); INSERT INTO t (name) VALUES ('a')");
  // The codes are SQLite result codes. 13 and 8 are plain ones, while 2067 is extended: 8 * 256 +
  // 19, with the general constraint code 19 in the low byte. A code cut to its low byte would fail
  // the third case.
  const struct {
    const char* name;
    const char* setup;  // on the borrowed connection first
    const char* sql;
    int code;
    std::string_view german;
  } cases[] = {
      // A file that may not grow: what a full disk looks like to SQLite.
      {"full", "PRAGMA max_page_count = 3", "INSERT INTO t (x) VALUES (zeroblob(100000))", 13,
       "Speicher voll: die Datenbank kann nicht wachsen"},
      {"read-only", "PRAGMA query_only = 1", "INSERT INTO t (name) VALUES ('b')", 8,
       "Die Datenbank lässt sich nicht beschreiben"},
      {"duplicate", "SELECT 1", "INSERT INTO t (name) VALUES ('a')", 2067,
       "Die Änderung widerspricht gespeicherten Daten"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto lease = db->Borrow();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec(tc.setup));
    auto st = (*lease)->Prepare(tc.sql);
    // Preparing has to succeed in each case, because these failures arise only when the statement
    // runs.
    ASSERT_TRUE(st);
    auto done = st->Exec();
    ASSERT_FALSE(done);
    // query_only stays set on a connection, and the next case may borrow the same one, so it is
    // switched off after each case.
    ASSERT_TRUE((*lease)->Exec("PRAGMA query_only = 0"));
    const Error wrapped = Wrap("Fahrzeug speichern", done.error());
    EXPECT_EQ(wrapped.Code(), tc.code);
    EXPECT_EQ(UserText(done.error()), tc.german);
    EXPECT_EQ(UserText(wrapped), "Fahrzeug speichern: " + std::string(tc.german));
    // Message and UserText deliberately differ after the shared prefix: one keeps the technical
    // cause, the other replaces it.
    EXPECT_EQ(wrapped.Message(), "Fahrzeug speichern: " + done.error().Message()) << "the log keeps SQLite's text";
  }
  EXPECT_EQ(UserText(Error("Name darf nicht leer sein")), "Name darf nicht leer sein") << "our own texts stay";
}

}  // namespace
}  // namespace orvex::db
