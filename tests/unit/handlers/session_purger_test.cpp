#include "handlers/handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "common/cancel.h"
#include "db/db.h"

namespace orvex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A migrated database with one user, one expired and one live session.
class SessionPurgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's directory.
    // Clearing it first removes what an earlier run may have left.
    dir_ = fs::temp_directory_path() / ("orvex-purger-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = db::Open((dir_ / "orvex.db").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
    ASSERT_TRUE(db::Migrate(db_));
    // The two expiry dates lie far to either side of today, so the outcome does not hang on the
    // clock.
    exec("INSERT INTO users (id, username, password_hash, role) VALUES (7, 'anna', 'x', 'user');"
         "INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES "
         "('old', 7, '2000-01-01 00:00:00', 't1'), ('live', 7, '2999-01-01 00:00:00', 't2');");
    auth_ = auth::NewService(db_, 24h, false);
  }
  void TearDown() override {
    // The service was built on the database and goes first; both are released before the directory
    // is deleted.
    auth_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  void exec(const std::string& sql) {
    auto conn = db_->Borrow();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->ExecScript(sql));
  }
  std::int64_t sessions(const std::string& id) {
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare("SELECT COUNT(1) FROM sessions WHERE id = ?");
    st->Bind(1, id);
    (void)st->Step();
    return st->Int(0);
  }

  fs::path dir_;
  db::DB db_;
  std::unique_ptr<auth::Service> auth_;
};

// Polls `done` for up to two seconds.
template <typename F>
bool eventually(F done) {
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

TEST_F(SessionPurgerTest, EachTickRemovesExpiredSessionsAndCeremoniesUntilCancelled) {
  CancelSignal cancel;
  // Atomic because the purger thread raises it while the test thread reads it. It is declared
  // before the thread, whose destructor joins, so it outlives the callback that refers to it.
  std::atomic<int> ceremony_purges{0};
  std::jthread purger = StartSessionPurger(cancel.Token(), *auth_, [&] { ++ceremony_purges; },
                                           20ms);
  // Waiting for two ceremony purges shows that the task repeats and does not stop after the first
  // tick.
  ASSERT_TRUE(eventually([&] { return sessions("old") == 0 && ceremony_purges >= 2; }));
  EXPECT_EQ(sessions("live"), 1);

  cancel.Fire();
  purger.join();  // returns only because the task saw the signal
}

TEST_F(SessionPurgerTest, FirstPurgeWaitsOneInterval) {
  // The first purge comes one interval after the start, not at once: its moment is measured,
  // not guessed after a pause.
  CancelSignal cancel;
  std::atomic<int> ceremony_purges{0};
  std::atomic<std::int64_t> first_ns{0};
  constexpr auto kInterval = 300ms;
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread purger = StartSessionPurger(cancel.Token(), *auth_, [&] {
      if (ceremony_purges++ == 0) first_ns = (std::chrono::steady_clock::now() - start).count();
    }, kInterval);
    ASSERT_TRUE(eventually([&] { return ceremony_purges >= 1; }));
  }
  EXPECT_GE(std::chrono::steady_clock::duration(first_ns.load()), kInterval);
  EXPECT_EQ(sessions("old"), 0);

  // Destroying the thread stops it at once, without waiting for the hour.
  const auto before = std::chrono::steady_clock::now();
  { std::jthread purger = StartSessionPurger(cancel.Token(), *auth_, [] {}, 1h); }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace orvex::handlers
