// What the store adds to the database's own work: each store operation beside the same SQL run
// through the SQLite C API alone (prepare, step every row, read every column, finalize), on
// generated stocks of 1,000, 10,000 and 50,000 vehicles. Besides, the session check every
// request of a logged-in user runs (the session with its user and permissions, as the
// authentication guard asks for it), in CPU time per check, on one thread and on eight at once.
//
//   bench_store [--data-dir=DIR] [benchmark flags]
//
// The databases are generated into DIR (default: the system's temporary folder/orvex-bench)
// on first use and reused afterwards. Store call and bare query run in pairs; at the end a
// table gives the median times and the median ratio store / bare.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "auth/auth.h"
#include "generator.h"
#include "http/http.h"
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

// Prints the paired figures of every run as one table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || !run.counters.contains("ratio")) continue;
      auto get = [&run](const char* key) {
        auto it = run.counters.find(key);
        return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      rows_.push_back(fmt::format("{:<32} {:>12.1f} {:>12.1f} {:>8.2f}", run.run_name.function_name,
                                  get("store_us"), get("bare_us"), get("ratio")));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    fmt::print("\n{:<32} {:>12} {:>12} {:>8}\n", "operation/vehicles", "store us", "bare us", "ratio");
    for (const auto& row : rows_) fmt::print("{}\n", row);
  }

 private:
  std::vector<std::string> rows_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Runs the store call and the bare query alternately, in alternating order, each timed on its
// own, so that both see the same machine load and cache state. Reported: the median time of
// each and the median of the per-pair ratios.
template <typename StoreFn, typename BareFn>
void paired(benchmark::State& state, StoreFn store_fn, BareFn bare_fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> store_us, bare_us, ratios;
  bool store_first = true;
  for (auto _ : state) {
    double ts = 0, tb = 0;
    auto time = [](auto& fn) {
      const auto t0 = Clock::now();
      fn();
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    if (store_first) {
      ts = time(store_fn);
      tb = time(bare_fn);
    } else {
      tb = time(bare_fn);
      ts = time(store_fn);
    }
    store_first = !store_first;
    store_us.push_back(ts);
    bare_us.push_back(tb);
    ratios.push_back(ts / tb);
    state.SetIterationTime((ts + tb) / 1e6);
  }
  state.counters["store_us"] = median(store_us);
  state.counters["bare_us"] = median(bare_us);
  state.counters["ratio"] = median(ratios);
}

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
    // A stock from before the FIN has none: it is made again like a half-written one.
    auto count = (*lease)->Prepare("SELECT count(*), count(vin) FROM vehicles");
    check(count);
    if (count->Step().value_or(false) && count->Int(0) == n && count->Int(1) > 0) {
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
  Stock* p = &s;
  auto reg = [n](std::string_view op, auto fn) {
    benchmark::RegisterBenchmark(fmt::format("{}/{}", op, n).c_str(), fn)
        ->UseManualTime()
        ->MinTime(2.0)
        ->Unit(benchmark::kMillisecond);
  };
  auto bare_vehicles = [p] { benchmark::DoNotOptimize(bareQuery(p->raw, kVehiclesSql.c_str())); };

  reg("Vehicles", [p, bare_vehicles](benchmark::State& state) {
    paired(state, [p] {
      auto r = p->store->Vehicles({});
      check(r);
      benchmark::DoNotOptimize(r->data());
    }, bare_vehicles);
  });
  // The dashboard is computed in memory from the full vehicle list, so its bare query is the
  // vehicle select.
  reg("VehicleDashboard", [p, bare_vehicles](benchmark::State& state) {
    paired(state, [p] {
      auto r = p->store->VehicleDashboard();
      check(r);
      benchmark::DoNotOptimize(r->Summary.Bestellt);
    }, bare_vehicles);
  });
  reg("AllModelColorEntries", [p](benchmark::State& state) {
    paired(state, [p] {
      auto r = p->store->AllModelColorEntries();
      check(r);
      benchmark::DoNotOptimize(r->data());
    }, [p] { benchmark::DoNotOptimize(bareQuery(p->raw, kModelColorSql)); });
  });

  // The search box against the list filtered by one manufacturer (a sixth of the stock), both
  // through the store: here "store us" is the search and "bare us" the filtered list, so the
  // ratio is search / filtered list. The texts: a part of a FIN (one vehicle), a word of the
  // notes (one vehicle in 40), an id, and a text that matches nothing (every row compared).
  if (n != 50000) return;
  const std::string fin_part = [p] {
    auto lease = p->db->Borrow();
    check(lease);
    auto st = (*lease)->Prepare("SELECT substr(vin, 10, 8) FROM vehicles WHERE vin IS NOT NULL LIMIT 1 OFFSET 4000");
    check(st);
    if (!st->Step().value_or(false)) std::abort();
    return st->Text(0);
  }();
  for (const auto& [label, text] : std::vector<std::pair<std::string, std::string>>{
           {"fin", fin_part}, {"note", "Anzahlung"}, {"id", "#4242"}, {"none", "xyzzy"}}) {
    reg("VehicleSearch:" + label, [p, text](benchmark::State& state) {
      orvex::store::VehicleFilter search;
      search.Search = text;
      orvex::store::VehicleFilter filtered;
      filtered.ManufacturerID = 1;
      paired(state, [p, &search] {
        auto r = p->store->Vehicles(search);
        check(r);
        benchmark::DoNotOptimize(r->data());
      }, [p, &filtered] {
        auto r = p->store->Vehicles(filtered);
        check(r);
        benchmark::DoNotOptimize(r->data());
      });
    });
  }
}

// The session check as the guard runs it: cookie to user with permissions and CSRF token, on
// a session of one of the stock's staff accounts (role "user", two permission keys).
void registerSessionCheck(Stock& s) {
  static std::unique_ptr<orvex::auth::Service> service;
  static std::string cookie;
  service = orvex::auth::NewService(s.db, std::chrono::hours(1), false);
  const std::string token = "bench-session-token-0123456789abcdefghijklmn";
  auto lease = s.db->Borrow();
  check(lease);
  auto clear = (*lease)->Exec("DELETE FROM sessions WHERE id = '" + token + "'");
  check(clear);
  auto user = (*lease)->Prepare("SELECT min(id) FROM users WHERE role = 'user'");
  check(user);
  if (!user->Step().value_or(false)) std::abort();
  check(s.store->CreateSession(token, user->Int(0), orvex::Now() + std::chrono::hours(24 * 365),
                               "bench-csrf"));
  cookie = "orvex_session=" + token;
  auto bench = [](benchmark::State& state) {
    orvex::http::Request r;
    r.headers.Set("Cookie", cookie);
    for (auto _ : state) {
      auto u = service->UserFromRequest(r);
      check(u);
      benchmark::DoNotOptimize(u->Permissions.size());
    }
  };
  benchmark::RegisterBenchmark("SessionCheck", bench)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("SessionCheck", bench)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(1.0)
      ->Threads(8);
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
  registerSessionCheck(stocks.front());

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (auto& s : stocks) sqlite3_close_v2(s.raw);
  return 0;
}
