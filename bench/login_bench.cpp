// How long a failed password login takes for a known user name (wrong password) and for an
// unknown one. Both must take the same time, or one request tells whether an account exists.
//
//   bench_login [--pairs N]
//
// Builds a fresh database in a temporary folder with one user whose hash has the production
// cost (12), then runs Service::Login in pairs, known and unknown name in alternating order so
// both see the same machine load, each timed on its own. Prints the median, minimum and
// maximum of each and the median of the per-pair ratios unknown / known.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.h"
#include "db/db.h"
#include "http/http.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double timedLoginMs(orvex::auth::Service& svc, std::string_view name) {
  orvex::http::ResponseRecorder w;
  const auto start = Clock::now();
  auto user = svc.Login(w, name, "falsches Passwort");
  const auto end = Clock::now();
  if (user) {
    fmt::print(stderr, "login unexpectedly succeeded\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 20;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--pairs" && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-login-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp failed\n");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    auto db = orvex::db::Open((dir / "orvex.db").string());
    if (!db || !orvex::db::Migrate(*db)) {
      fmt::print(stderr, "database: {}\n", db ? "migration failed" : db.error().Message());
      std::filesystem::remove_all(dir);
      return 1;
    }
    auto svc = orvex::auth::NewService(*db, std::chrono::hours(24), false);
    // The admin made here has a hash of the production cost, like every stored account.
    if (auto pw = svc->EnsureAdminWithPassword("richtiges Passwort"); !pw) {
      fmt::print(stderr, "admin: {}\n", pw.error().Message());
      rc = 1;
    } else {
      timedLoginMs(*svc, "admin");  // warm-up: pool connection, page cache
      timedLoginMs(*svc, "niemand");
      std::vector<double> known, unknown, ratio;
      for (int i = 0; i < pairs; ++i) {
        double k, u;
        if (i % 2 == 0) {
          k = timedLoginMs(*svc, "admin");
          u = timedLoginMs(*svc, "niemand");
        } else {
          u = timedLoginMs(*svc, "niemand");
          k = timedLoginMs(*svc, "admin");
        }
        known.push_back(k);
        unknown.push_back(u);
        ratio.push_back(u / k);
      }
      auto line = [](std::string_view what, const std::vector<double>& v) {
        fmt::print("{:<28} median {:7.1f} ms   min {:7.1f} ms   max {:7.1f} ms\n", what, median(v),
                   *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      };
      fmt::print("{} pairs\n", pairs);
      line("known name, wrong password", known);
      line("unknown name", unknown);
      fmt::print("median ratio unknown / known: {:.3f}\n", median(ratio));
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
