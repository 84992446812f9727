// orvex-gen: fills a new database file with a realistic stock for benchmarks.
//   orvex-gen --db PATH --vehicles N [--seed S]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "generator.h"

namespace {

constexpr std::string_view kUsage = "Aufruf: orvex-gen --db PFAD --vehicles N [--seed S]\n";

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  // from_chars stops at the first character it cannot use, so the end is compared too: "12x"
  // yields 12 and is still refused. Empty text and values out of range for T fail through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  orvex::bench::GenOptions options;
  // A flag of its own, because options.vehicles starts with a default and 0 is an accepted count.
  bool have_vehicles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    // A flag without a value, or a number that does not parse, falls through to the last branch
    // and exits with 2; a failed generation exits with 1.
    if (arg == "--db" && has_value) {
      path = argv[++i];
    } else if (arg == "--vehicles" && has_value && parseNumber(argv[++i], options.vehicles) &&
               options.vehicles >= 0) {
      have_vehicles = true;
    } else if (arg == "--seed" && has_value && parseNumber(argv[++i], options.seed)) {
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (path.empty() || !have_vehicles) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  if (auto st = orvex::bench::GenerateFile(path, options); !st) {
    fmt::print(stderr, "orvex-gen: {}\n", st.error().Message());
    return 1;
  }
  fmt::print("{}: {} Fahrzeuge angelegt\n", path, options.vehicles);
  return 0;
}
