// How long our bcrypt takes beside libxcrypt's crypt(3), which it replaced: a slower hash would
// slow every login, a faster one would mean less work than the cost promises.
//
//   bench_bcrypt [--pairs N] [--cost C]
//
// Hashes one password under one setting (cost 12 by default, the production cost) in pairs,
// ours and libxcrypt's in alternating order so both see the same machine load, each timed on
// its own; checks that both give the same text. Prints the median, minimum and maximum of each
// and the median of the per-pair ratios ours / libxcrypt.
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "auth/bcrypt.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double timedMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 20;
  int cost = 12;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--pairs" && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    if (a == "--cost" && i + 1 < argc) cost = std::atoi(argv[++i]);
  }
  const std::string password = "Zubeh\xc3\xb6r \xc3\x84 2027";
  const unsigned char salt[16] = {0x13, 0x9a, 0x00, 0xff, 'q', 'r', 's', 't',
                                  0x80, 0x01, 0x7f, 0xfe, '1', '2', '3', '4'};
  const auto setting = orvex::auth::bcrypt::Setting('a', cost, salt);
  if (!setting) {
    fmt::print(stderr, "cost {} is outside 4..31\n", cost);
    return 1;
  }
  auto data = std::make_unique<crypt_data>();
  std::string ours, theirs;
  auto runOurs = [&] { ours = orvex::auth::bcrypt::Hash(password, *setting).value_or(""); };
  auto runTheirs = [&] {
    const char* out = crypt_r(password.c_str(), setting->c_str(), data.get());
    theirs = out ? out : "";
  };
  runOurs();  // warm-up, and the check that both agree
  runTheirs();
  if (ours.empty() || ours != theirs) {
    fmt::print(stderr, "the hashes differ: ours {} libxcrypt {}\n", ours, theirs);
    return 1;
  }
  std::vector<double> a, b, ratio;
  for (int i = 0; i < pairs; ++i) {
    double x, y;
    if (i % 2 == 0) {
      x = timedMs(runOurs);
      y = timedMs(runTheirs);
    } else {
      y = timedMs(runTheirs);
      x = timedMs(runOurs);
    }
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(x / y);
  }
  auto line = [](std::string_view what, const std::vector<double>& v) {
    fmt::print("{:<12} median {:7.1f} ms   min {:7.1f} ms   max {:7.1f} ms\n", what, median(v),
               *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  fmt::print("{} pairs, {}\n", pairs, *setting);
  line("ours", a);
  line("libxcrypt", b);
  fmt::print("median ratio ours / libxcrypt: {:.3f}\n", median(ratio));
  return 0;
}
