// Our bcrypt as the Windows build compiles it, over the vectors the Linux tests hold against
// libxcrypt (bcrypt_vectors.h): the published ones and those recorded from libxcrypt, cost 12
// among them. Needs nothing but the two source files of the hash (run under wine by
// `make winbcrypt`).
//
// Prints one line per vector ("OK" or "FAIL" with what was seen) and ends with exit status 1
// when any check failed.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/bcrypt.h"
#include "bcrypt_vectors.h"

namespace {

using orvex::auth::bcrypt::Hash;

int g_failures = 0;

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void check(bool cond, const std::string& name, const std::string& seen) {
  if (cond) {
    std::printf("OK   %s\n", name.c_str());
  } else {
    std::printf("FAIL %s: %s\n", name.c_str(), seen.c_str());
    ++g_failures;
  }
  std::fflush(stdout);
}

void vectors(const char* table, std::span<const bcrypt_vectors::Vector> rows) {
  for (const auto& v : rows) {
    const auto got = Hash(v.password, v.setting);
    check(got && *got == v.hash,
          std::string(table) + " " + printable(v.password) + " / " + std::string(v.setting),
          got ? *got : std::string("(keine Ausgabe)"));
  }
}

}  // namespace

int main() {
  vectors("published", bcrypt_vectors::kPublished);
  vectors("recorded", bcrypt_vectors::kRecorded);
  // Refusals: the bug-compatible prefix, a cost out of range, a salt character outside the
  // alphabet, a short setting, a password over 72 bytes.
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Refused {
    const char* name;
    std::string password, setting;
  };
  const Refused refused[] = {
      {"$2x$", "U*U", "$2x" + good.substr(3)},
      {"cost 3", "U*U", "$2a$03" + good.substr(6)},
      {"cost 32", "U*U", "$2a$32" + good.substr(6)},
      {"salt character !", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCC!." + good.substr(29)},
      {"28-character setting", "U*U", good.substr(0, 28)},
      {"73-byte password", std::string(73, 'a'), good},
  };
  for (const auto& r : refused) {
    const auto got = Hash(r.password, r.setting);
    check(!got, std::string("refused: ") + r.name, got ? *got : std::string());
  }
  std::printf("%s\n", g_failures ? "bcrypt: FEHLER" : "bcrypt: alle Prüfungen bestanden");
  return g_failures ? 1 : 0;
}
