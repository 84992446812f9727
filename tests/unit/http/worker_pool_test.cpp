#include "http/worker_pool.h"

#include <atomic>
#include <latch>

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

}  // namespace
}  // namespace orvex::http::internal
