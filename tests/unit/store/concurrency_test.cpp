#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace orvex::store {
namespace {

using testing::StoreTest;

// Writers and readers share one Store for a few seconds. Busy waits must stay inside the
// database layer: no caller may see "database is locked", and every write's change-log rows
// must be there afterwards.
TEST_F(StoreTest, ParallelWritersAndReaders) {
  constexpr int kWriters = 8, kReaders = 8;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  const auto model = addModel(1, "Parallel");

  std::atomic<std::int64_t> expected_rows{0}, writes{0}, reads{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    if (errors.size() < 10) errors.push_back(e.Message());
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::int64_t user = user_;
      while (std::chrono::steady_clock::now() < deadline) {
        domain::Vehicle v;
        v.ModelID = model;
        v.ColorID = 1 + w % 7;
        v.LifecycleStatus = w % 2 ? "lagernd" : "nicht_vorhanden";
        if (auto r = store().CreateVehicle(user, v); !r) {
          fail(r.error());
          continue;
        }
        expected_rows += w % 2 ? 2 : 1;
        writes++;
        // Sell the newest vehicle of this colour: a read-then-write transaction.
        VehicleFilter f;
        f.ColorID = v.ColorID;
        auto list = store().Vehicles(f);
        if (!list) {
          fail(list.error());
          continue;
        }
        if (auto r = store().SetVehicleSold(list->back().ID, true, user); !r) {
          fail(r.error());
          continue;
        }
        expected_rows += 1;
        writes++;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (std::chrono::steady_clock::now() < deadline) {
        if (r % 2) {
          if (auto d = store().VehicleDashboard(); !d) fail(d.error());
        } else if (auto list = store().Vehicles(VehicleFilter{}); !list) {
          fail(list.error());
        }
        reads++;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicle_audit_log"), expected_rows.load());
  // Every vehicle has its "create" row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vehicles v WHERE NOT EXISTS (SELECT 1 FROM vehicle_audit_log a "
                  "WHERE a.vehicle_id = v.id AND a.action = 'create')"),
            0);
}

}  // namespace
}  // namespace orvex::store
