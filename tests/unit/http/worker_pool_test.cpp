#include "http/worker_pool.h"

#include <atomic>
#include <future>
#include <latch>
#include <map>

#include <gtest/gtest.h>

namespace orvex::http::internal {
namespace {

TEST(WorkerPool, RunsTasksOnAFixedNumberOfThreadsAndFinishesThemOnJoin) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.Size(), 3u);
  // Three tasks that wait for each other can only finish when they run at once.
  std::latch all_running(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    pool.Submit([&] {
      all_running.arrive_and_wait();
      ++done;
    });
  // More tasks than threads queue up and all run.
  for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  pool.Join();
  EXPECT_EQ(done, 103);
  EXPECT_EQ(pool.Size(), 3u) << "no thread was added for the queued tasks";
  // After Join a task runs on the caller's thread.
  std::thread::id ran_on;
  pool.Submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(WorkerPool, OneRequestAfterTheOtherStaysOnTheThreadThatWentIdleLast) {
  // A steady stream keeps its caches warm on one thread instead of rotating through all of
  // them. The finishing thread may be preempted before it is idle again, so not every task
  // has to land there; a rotation would give each of the four threads about a quarter.
  WorkerPool pool(4);
  std::map<std::thread::id, int> ran;
  for (int i = 0; i < 100; ++i) {
    std::promise<std::thread::id> on;
    auto id = on.get_future();
    pool.Submit([&] { on.set_value(std::this_thread::get_id()); });
    ++ran[id.get()];
  }
  int most = 0;
  for (const auto& [id, n] : ran) most = std::max(most, n);
  EXPECT_GE(most, 75) << ran.size() << " threads took turns";
}

}  // namespace
}  // namespace orvex::http::internal
