// The database's share of a page: the statements a page handler has the store run, executed
// through the SQLite C API alone (prepare, step every row, read every column, finalize) on a
// plain connection with the program's collations (db::RegisterCollations, as the statements
// order by GERMAN), timed as one unit per page, repeatedly.
//
//   bench_page_queries --db PATH --page vehicles|pinnwand|dashboard|csv [--seconds S]
//
// Prints one line "page=P runs=N median_us=M p99_us=Q mean_us=A" for the HTTP benchmark
// script, which puts these times beside the server's own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/db.h"
#include "store/store_internal.h"

namespace {

const std::string kVehiclesSql = std::string(orvex::store::internal::kVehicleSelect) +
                                 std::string(orvex::store::internal::kVehicleOrder);
// The drop-downs of the vehicle list: manufacturers, models (with their allowed colours, read
// in a second statement) and colours.
constexpr const char* kManufacturersSql = "SELECT id, name FROM manufacturers ORDER BY name COLLATE GERMAN";
constexpr const char* kModelsSql =
    "SELECT m.id, m.manufacturer_id, mf.name, m.name, m.active FROM models m "
    "JOIN manufacturers mf ON mf.id = m.manufacturer_id ORDER BY mf.name COLLATE GERMAN, m.name COLLATE GERMAN";
constexpr const char* kModelColorsByModelSql =
    "SELECT mc.model_id, c.id, c.name FROM model_colors mc "
    "JOIN colors c ON c.id = mc.color_id ORDER BY c.name COLLATE GERMAN";
constexpr const char* kColorsSql = "SELECT id, name FROM colors ORDER BY name COLLATE GERMAN";
// The pinboard's boxes: every allowed model colour.
constexpr const char* kModelColorEntriesSql =
    "SELECT mc.model_id, mc.color_id, mf.name, m.name, c.name "
    "FROM model_colors mc "
    "JOIN models m ON m.id = mc.model_id "
    "JOIN manufacturers mf ON mf.id = m.manufacturer_id "
    "JOIN colors c ON c.id = mc.color_id "
    "ORDER BY mf.name COLLATE GERMAN, m.name COLLATE GERMAN, c.name COLLATE GERMAN";

std::vector<const char*> pageStatements(std::string_view page) {
  if (page == "vehicles")
    return {kVehiclesSql.c_str(), kManufacturersSql, kModelsSql, kModelColorsByModelSql, kColorsSql};
  if (page == "pinnwand") return {kVehiclesSql.c_str(), kModelColorEntriesSql};
  // The dashboard counts the full vehicle select as it arrives; the export writes it out.
  if (page == "dashboard" || page == "csv") return {kVehiclesSql.c_str()};
  return {};
}

// Runs one statement to its end, reading every column of every row the way any caller must at
// least. The returned sum keeps the reads from being optimised away.
std::int64_t runStatement(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "prepare: {}\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::int64_t sum = 0;
  const int cols = sqlite3_column_count(st);
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        sum += sqlite3_column_int64(st, c);
      } else {
        const unsigned char* text = sqlite3_column_text(st, c);
        const int n = sqlite3_column_bytes(st, c);
        if (text != nullptr && n > 0) sum += text[n - 1];
      }
    }
  }
  if (rc != SQLITE_DONE) {
    fmt::print(stderr, "step: {}\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(st);
  return sum;
}

double percentile(const std::vector<double>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, page;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--db") path = argv[i + 1];
    else if (arg == "--page") page = argv[i + 1];
    else if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  const std::vector<const char*> statements = pageStatements(page);
  if (path.empty() || statements.empty() || seconds <= 0) {
    fmt::print(stderr,
               "Aufruf: bench_page_queries --db PFAD --page vehicles|pinnwand|dashboard|csv "
               "[--seconds S]\n");
    return 2;
  }
  // As in the server: no global allocation statistics, so the baseline is SQLite at its best.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "{}: {}\n", path, sqlite3_errmsg(db));
    return 1;
  }
  if (!orvex::db::RegisterCollations(db)) {
    fmt::print(stderr, "collation: {}\n", sqlite3_errmsg(db));
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> times_us;
  std::int64_t sink = 0;
  auto runPage = [&] {
    const auto t0 = Clock::now();
    for (const char* sql : statements) sink += runStatement(db, sql);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  runPage();  // warm the page cache, as the server's earlier requests have
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end || times_us.size() < 5) times_us.push_back(runPage());
  sqlite3_close(db);

  std::vector<double> sorted = times_us;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double t : times_us) total += t;
  fmt::print("page={} runs={} median_us={:.1f} p99_us={:.1f} mean_us={:.1f} sink={}\n", page,
             times_us.size(), percentile(sorted, 0.5), percentile(sorted, 0.99),
             total / static_cast<double>(times_us.size()), sink % 10);
  return 0;
}
