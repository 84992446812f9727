/*
 * Takes one signal from unfired to fired and checks its waiters, callbacks and stop token on both
 * sides of that change.
 */
#include "common/cancel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(CancelSignal, FireWakesWaitersAndRunsCallbacksOnce) {
  CancelSignal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::atomic<int> calls = 0;
  s.Register([&] { ++calls; });
  auto removed = s.Register([&] { calls += 100; });
  s.Unregister(removed);
  std::stop_token token = s.Token();
  EXPECT_FALSE(token.stop_requested());
  std::thread waiter([&] { s.Wait(); });
  s.Fire();
  s.Fire();
  waiter.join();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(s.WaitFor(std::chrono::hours(1)));
  // A second run would give 2, and the unregistered callback would add 100.
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs the callback at once.
  s.Register([&] { calls += 10; });
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace orvex
