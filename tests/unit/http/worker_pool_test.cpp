#include "http/worker_pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// Waits (bounded) until thread `tid` of this process sleeps. A pool thread whose task has
// returned sleeps only once it is back on the idle stack: nothing else in its loop blocks
// while no one else holds the pool's lock.
bool sleeps(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');  // "tid (name) state ..."
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(WorkerPool, OneRequestAfterTheOtherStaysOnTheThreadThatWentIdleLast) {
  // A steady stream keeps its caches warm on one thread instead of rotating through all of
  // them. Each task is submitted only once the thread of the one before is idle again, so the
  // thread that went idle last is known and every task must land there; how fast the machine
  // is does not enter.
  WorkerPool pool(4);
  // All four threads run a task at once, so each has started; then all four are idle.
  std::vector<pid_t> tids(4);
  std::atomic<int> next{0};
  std::latch all_running(4);
  for (int i = 0; i < 4; ++i)
    pool.Submit([&] {
      tids[next++] = ::gettid();
      all_running.arrive_and_wait();
    });
  all_running.wait();
  for (pid_t tid : tids) ASSERT_TRUE(sleeps(tid)) << "pool thread " << tid << " never went idle";
  std::map<pid_t, int> ran;
  for (int i = 0; i < 100; ++i) {
    std::promise<pid_t> on;
    auto tid = on.get_future();
    pool.Submit([&] { on.set_value(::gettid()); });
    const pid_t t = tid.get();
    ++ran[t];
    ASSERT_TRUE(sleeps(t)) << "pool thread " << t << " never went idle";
  }
  EXPECT_EQ(ran.size(), 1u) << ran.size() << " threads took turns";
}

}  // namespace
}  // namespace orvex::http::internal
