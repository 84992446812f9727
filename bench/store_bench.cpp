// What the store adds to the database's own work: each store operation beside the same SQL run
// through the SQLite C API alone (prepare, step every row, read every column, finalize), on
// generated stocks of 1,000, 10,000 and 50,000 vehicles.
//
//   bench_store [--data-dir=DIR] [benchmark flags]
//
// The databases are generated into DIR (default: the system's temporary folder/orvex-bench)
// on first use and reused afterwards. At the end a table gives store time / bare time.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "generator.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace {

namespace fs = std::filesystem;
using orvex::store::Store;

constexpr int kSizes[] = {1000, 10000, 50000};

// The statements the store runs for the three operations.
const std::string kVehiclesSql =
    std::string(orvex::store::internal::kVehicleSelect) + " ORDER BY mf.name, m.name, c.name, v.id";
constexpr const char* kModelColorSql =
    "SELECT mc.model_id, mc.color_id, mf.name, m.name, c.name "
    "FROM model_colors mc "
    "JOIN models m ON m.id = mc.model_id "
    "JOIN manufacturers mf ON mf.id = m.manufacturer_id "
    "JOIN colors c ON c.id = mc.color_id "
    "ORDER BY mf.name, m.name, c.name";

struct Stock {
  int vehicles = 0;
  orvex::db::DB db;
  std::unique_ptr<Store> store;
  sqlite3* raw = nullptr;  // a plain connection for the bare queries
};

// The bare query: every row stepped and every column read, the way any caller must at least.
std::int64_t bareQuery(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "prepare: {}\n", sqlite3_errmsg(db));
    std::abort();
  }
  std::int64_t sum = 0;
  const int cols = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: sum += sqlite3_column_int64(st, c); break;
        case SQLITE_TEXT:
          benchmark::DoNotOptimize(sqlite3_column_text(st, c));
          sum += sqlite3_column_bytes(st, c);
          break;
        default: break;
      }
    }
  }
  sqlite3_finalize(st);
  return sum;
}

template <typename R>
void check(const R& result) {
  if (!result) {
    fmt::print(stderr, "store: {}\n", result.error().Message());
    std::abort();
  }
}

// Collects the mean time per iteration of every run and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    fmt::print("\n{:<22} {:>8} {:>12} {:>12} {:>8}\n", "operation", "vehicles", "store us",
               "bare us", "ratio");
    for (const char* op : {"Vehicles", "VehicleDashboard", "AllModelColorEntries"}) {
      for (int n : kSizes) {
        auto s = times_.find(fmt::format("{}/store/{}", op, n));
        auto b = times_.find(fmt::format("{}/bare/{}", op, n));
        if (s == times_.end() || b == times_.end()) continue;
        fmt::print("{:<22} {:>8} {:>12.1f} {:>12.1f} {:>8.2f}\n", op, n, s->second, b->second,
                   s->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// Opens the stock of `n` vehicles in `dir`, generating it when it is missing or incomplete.
Stock openStock(const fs::path& dir, int n) {
  const fs::path path = dir / fmt::format("vehicles-{}.db", n);
  Stock stock;
  stock.vehicles = n;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fs::exists(path)) {
      fmt::print(stderr, "Erzeuge {} …\n", path.string());
      auto st = orvex::bench::GenerateFile(path.string(), {.vehicles = n, .seed = 1});
      check(st);
    }
    auto db = orvex::db::Open(path.string());
    check(db);
    auto ok = orvex::db::Migrate(*db);
    check(ok);
    auto lease = (*db)->Borrow();
    check(lease);
    auto count = (*lease)->Prepare("SELECT count(*) FROM vehicles");
    check(count);
    if (count->Step().value_or(false) && count->Int(0) == n) {
      stock.db = *db;
      break;
    }
    fs::remove(path);  // a different or half-written stock: make it again
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
  }
  if (!stock.db) std::abort();
  stock.store = std::make_unique<Store>(stock.db);
  if (sqlite3_open_v2(path.c_str(), &stock.raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    std::abort();
  return stock;
}

void registerStock(Stock& s) {
  const int n = s.vehicles;
  auto reg = [n](std::string_view op, std::string_view kind, auto fn) {
    benchmark::RegisterBenchmark(fmt::format("{}/{}/{}", op, kind, n).c_str(), fn)
        ->Unit(benchmark::kMicrosecond);
  };
  Stock* p = &s;
  reg("Vehicles", "store", [p](benchmark::State& state) {
    for (auto _ : state) {
      auto r = p->store->Vehicles({});
      check(r);
      benchmark::DoNotOptimize(r->data());
    }
  });
  reg("Vehicles", "bare", [p](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareQuery(p->raw, kVehiclesSql.c_str()));
  });
  // The dashboard is computed in memory from the full vehicle list, so its bare query is the
  // vehicle select.
  reg("VehicleDashboard", "store", [p](benchmark::State& state) {
    for (auto _ : state) {
      auto r = p->store->VehicleDashboard();
      check(r);
      benchmark::DoNotOptimize(r->Summary.Bestellt);
    }
  });
  reg("VehicleDashboard", "bare", [p](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareQuery(p->raw, kVehiclesSql.c_str()));
  });
  reg("AllModelColorEntries", "store", [p](benchmark::State& state) {
    for (auto _ : state) {
      auto r = p->store->AllModelColorEntries();
      check(r);
      benchmark::DoNotOptimize(r->data());
    }
  });
  reg("AllModelColorEntries", "bare", [p](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareQuery(p->raw, kModelColorSql));
  });
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "orvex-bench";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--data-dir=")) dir = std::string(a.substr(11));
    else args.push_back(argv[i]);
  }
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 2;

  fs::create_directories(dir);
  std::vector<Stock> stocks;
  stocks.reserve(std::size(kSizes));
  for (int n : kSizes) stocks.push_back(openStock(dir, n));
  for (auto& s : stocks) registerStock(s);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (auto& s : stocks) sqlite3_close_v2(s.raw);
  return 0;
}
