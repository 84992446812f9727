/*
 * Builds the settings from environment variables, into which a KEY=VALUE file can be merged first.
 * LoadFile cuts the file into lines and mergeLine sets each variable that is not set yet, so the
 * existing environment wins over the file and the first of two equal keys wins over the second.
 * Load then reads the environment and keeps the defaults of Config where a value is missing or
 * unusable. The two share nothing but the process environment, so LoadFile has to run before Load
 * for the file to count.
 */
#include "config/config.h"


#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/duration.h"
#include "common/files.h"
#include "common/system.h"
#include "common/utf8.h"

namespace orvex::config {
namespace {

// The longest line the file reader accepts, line feed included.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string env(const char* name) { return GetEnv(name).value_or(std::string()); }

// A variable set to the empty text counts as missing here, so it cannot blank out a default.
std::string text(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

// Exact match: "1" or "TRUE" counts as false.
bool boolean(const char* name) { return env(name) == "true"; }

// Handles one line; `number` counts from 1.
Status mergeLine(std::string_view line, int number) {
  // A byte order mark is not white space, so TrimSpace would leave it and it would become part of
  // the key.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  // Splits at the first equals sign, so A=b=c sets A to "b=c".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return Fail(fmt::format("Zeile {}: KEY=VALUE erwartet", number));
  const std::string key(TrimSpace(line.substr(0, eq)));
  std::string_view value = TrimSpace(line.substr(eq + 1));
  // The size check keeps a lone quote from serving as both ends. One pair is removed, and blanks
  // inside it survive.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // A key with a zero byte is not looked up, since a C-string lookup would stop at that byte and
  // might find another variable; it reaches the error below instead.
  if (key.find('\0') == std::string::npos && GetEnv(key)) return {};
  if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos)
    return Fail(fmt::format("setenv {}: Ungültiges Argument", key));
  if (std::error_code ec = SetEnvUnlessSet(key, std::string(value)))
    return Fail(fmt::format("setenv {}: {}", key, ec.message()));
  return {};
}

// Reads a decimal integer as a scanf-style "%d" does: blanks skipped, one optional sign,
// at least one digit, 64-bit range.
std::optional<std::int64_t> scanInt(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f')) s.remove_prefix(1);
  bool negative = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (v > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  if (i == 0 || (!negative && v > (std::uint64_t{1} << 63) - 1)) return std::nullopt;
  s = rest.substr(i);
  // Negating in unsigned arithmetic avoids signed overflow when v is 2^63, which becomes the
  // lowest 64-bit value.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// A positive decimal integer with one optional sign, the whole text; `fallback` otherwise.
int positive(const char* name, int fallback) {
  const std::string value = env(name);
  std::string_view s = value;
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars accepts no leading plus, hence its removal above. The end check refuses trailing
  // text: "+14" gives 14, while "14x", "0", "-3" and out-of-range numbers give the fallback.
  if (!s.empty() && !(plus && s.starts_with('-')) && ec == std::errc() && end == s.data() + s.size() && n > 0)
    return n;
  return fallback;
}

}  // namespace

// Blanks may precede either number but not the colon, and text after the minute is ignored: "3:
// 5x" gives 3:05, "3 :05" gives nothing.
std::optional<ClockTime> ParseBackupTime(std::string_view text) {
  auto hour = scanInt(text);
  if (!hour || text.empty() || text[0] != ':') return std::nullopt;
  text.remove_prefix(1);
  auto minute = scanInt(text);
  if (!minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return ClockTime{static_cast<int>(*hour), static_cast<int>(*minute)};
}

Config Load() {
  Config c;
  c.Addr = text("ORVEX_ADDR", c.Addr);
  c.DBPath = text("ORVEX_DB", c.DBPath);
  if (auto ttl = ParseDuration(env("ORVEX_SESSION_TTL"))) c.SessionTTL = *ttl;
  c.BehindProxy = boolean("ORVEX_BEHIND_PROXY");
  c.RPID = env("ORVEX_RPID");
  if (std::string origins = env("ORVEX_RPORIGIN"); !origins.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = origins.find(',', start);
      // For the last entry comma is npos, and the huge length makes substr take the rest. Entries
      // are not trimmed, and "a," adds an empty second one.
      c.RPOrigins.push_back(origins.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  c.UpdateURL = env("ORVEX_UPDATE_URL");
  c.UpdateDisabled = boolean("ORVEX_UPDATE_DISABLED");
  c.UpdatesDir = env("ORVEX_UPDATES_DIR");
  c.BackupDir = env("ORVEX_BACKUP_DIR");
  c.BackupKeep = positive("ORVEX_BACKUP_KEEP", c.BackupKeep);
  c.BackupTime = text("ORVEX_BACKUP_TIME", c.BackupTime);
  c.BackupDisabled = boolean("ORVEX_BACKUP_DISABLED");
  c.AgingDays = positive("ORVEX_AGING_DAYS", c.AgingDays);
  return c;
}

Status LoadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(files::OpenStream(path, "rb"), &std::fclose);
  if (!f) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string line;
  int number = 0;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) {
      // Variables set from lines merged before a failed read stay set.
      if (std::ferror(f.get())) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      break;
    }
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      // Without a line feed nl is npos and the whole chunk is appended, so a line that spans
      // several reads builds up here.
      line.append(chunk.substr(0, nl));
      // Checked on each chunk, so a file without line feeds cannot grow the buffer without bound.
      // The count excludes the line feed, which leaves 65535 bytes of content at most.
      if (line.size() >= kMaxLine)
        return Fail(fmt::format("read {}: Zeile {} ist länger als 64 KiB", path, number + 1));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      ORVEX_TRY(mergeLine(line, ++number));
      line.clear();
    }
  }
  if (!line.empty()) {  // last line without a line feed
    if (line.ends_with('\r')) line.pop_back();
    ORVEX_TRY(mergeLine(line, ++number));
  }
  return {};
}

}  // namespace orvex::config
