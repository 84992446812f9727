/*
 * Converts between UTC seconds, calendar fields and texts, with Berlin local time taken from an
 * embedded TZif file. The file is parsed on first use into a table of transitions plus a footer
 * rule for the time after the table, and the result is shared by all later calls. Going from UTC
 * to local time takes one lookup of the offset; the way back tries the offsets in force nearby and
 * keeps those that lead back to themselves. Text readers check fixed positions first and then the
 * calendar date. If the zone cannot be loaded, local conversions run with offset zero and the
 * abbreviation "UTC".
 */
#include "common/timeutil.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/embedded.h"
#include "common/quote.h"

namespace orvex {

// The TZif file of Europe/Berlin, embedded at build time.
std::span<const EmbeddedFile> ZoneFiles();

namespace {

using namespace std::chrono;

constexpr std::int64_t kDay = 86400;

// utoff is in seconds east of Greenwich, so local time is UTC plus utoff.
struct LocalType {
  std::int32_t utoff = 0;
  bool is_dst = false;
  std::string abbrev;
};

// One transition date of a POSIX TZ rule ("M3.5.0/2", "J60", "59").
struct RuleDate {
  enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
  int day = 0, week = 0, month = 0;  // Julian day, or week/weekday(day)/month
  std::int32_t time = 7200;          // seconds after local midnight, may be negative or > 24h
};

// The footer rule that continues the table: standard and optional daylight-saving time.
struct PosixRule {
  LocalType std_type;
  std::optional<LocalType> dst_type;
  // Meaningful only when dst_type is set; ruleType returns before reading them otherwise.
  RuleDate start, end;
};

// transitions and type_index run in parallel: entry i of type_index names the type in force from
// transitions[i] on. The binary search in lookup needs the transitions in ascending order. types
// holds at least one entry, and parseTZif checks every index against its size.
struct Zone {
  std::vector<std::int64_t> transitions;
  std::vector<std::uint8_t> type_index;
  std::vector<LocalType> types;
  std::optional<PosixRule> rule;
};

// Counts days from 1970-01-01, negative before it; 2024-03-31 gives 19813.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

bool isLeap(int y) { return year(y).is_leap(); }

// ---- POSIX TZ string ----------------------------------------------------------------------

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Consumes the view, so one parser object serves one call. "CET-1CEST,M3.5.0,M10.5.0/3" gives a
  // standard offset of 3600, a daylight-saving offset of 7200 by default, a start at 02:00 on the
  // last Sunday of March and an end at 03:00 on the last Sunday of October.
  std::optional<PosixRule> Parse() {
    PosixRule r;
    if (!name(r.std_type.abbrev)) return std::nullopt;
    auto off = offset();
    if (!off) return std::nullopt;
    r.std_type.utoff = -*off;  // POSIX offsets count west of Greenwich
    if (s_.empty()) return r;
    LocalType dst;
    dst.is_dst = true;
    if (!name(dst.abbrev)) return std::nullopt;
    // Without an offset of its own, daylight-saving time is one hour ahead of standard time.
    dst.utoff = r.std_type.utoff + 3600;
    if (!s_.empty() && s_[0] != ',') {
      auto doff = offset();
      if (!doff) return std::nullopt;
      dst.utoff = -*doff;
    }
    r.dst_type = dst;
    if (s_.empty()) {  // no dates given: the US rules are the POSIX default
      // The values follow the field order kind, day, week, month, time: second Sunday of March,
      // and below it first Sunday of November, both at 02:00.
      r.start = {RuleDate::Kind::MonthWeekDay, 0, 2, 3, 7200};
      r.end = {RuleDate::Kind::MonthWeekDay, 0, 1, 11, 7200};
      return r;
    }
    // Text left over after the second date makes the whole rule invalid.
    if (!eat(',') || !date(r.start) || !eat(',') || !date(r.end) || !s_.empty()) return std::nullopt;
    return r;
  }

 private:
  bool eat(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  bool name(std::string& out) {
    // The bracketed form allows digits and signs in a name, as in "<+03>-3"; the brackets are not
    // kept.
    if (eat('<')) {
      auto end = s_.find('>');
      if (end == std::string_view::npos) return false;
      out = std::string(s_.substr(0, end));
      s_.remove_prefix(end + 1);
      return out.size() >= 3;
    }
    std::size_t i = 0;
    while (i < s_.size() && ((s_[i] >= 'A' && s_[i] <= 'Z') || (s_[i] >= 'a' && s_[i] <= 'z'))) ++i;
    if (i < 3) return false;
    out = std::string(s_.substr(0, i));
    s_.remove_prefix(i);
    return true;
  }

  // Checking against max after every digit also keeps v from overflowing on a long run of digits.
  // At least one digit is required.
  std::optional<int> number(int max) {
    std::size_t i = 0;
    int v = 0;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
      v = v * 10 + (s_[i] - '0');
      if (v > max) return std::nullopt;
      ++i;
    }
    if (i == 0) return std::nullopt;
    s_.remove_prefix(i);
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as TZif version 3 allows.
  std::optional<std::int32_t> offset() {
    // Also reads the time of a rule date, where the sign and hours above 24 move the moment to
    // another day.
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(167);
    if (!h) return std::nullopt;
    int secs = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (eat(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    return sign * secs;
  }

  bool date(RuleDate& d) {
    if (eat('J')) {
      auto n = number(365);
      if (!n || *n < 1) return false;
      d.kind = RuleDate::Kind::Julian1;
      d.day = *n;
    } else if (eat('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return false;
      auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return false;
      auto wd = number(6);
      if (!wd) return false;
      // Week 5 means the last such weekday of the month; ruleMoment steps back when the month has
      // only four.
      d.kind = RuleDate::Kind::MonthWeekDay;
      d.month = *m, d.week = *w, d.day = *wd;
    } else {
      auto n = number(365);
      if (!n) return false;
      d.kind = RuleDate::Kind::Julian0;
      d.day = *n;
    }
    d.time = 7200;
    if (eat('/')) {
      auto t = offset();
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
};

// Seconds from the start of `y` (local time) to the rule date's moment.
std::int64_t ruleMoment(const RuleDate& d, int y) {
  std::int64_t yday = 0;  // zero-based day of the year
  switch (d.kind) {
    case RuleDate::Kind::Julian1:
      yday = d.day - 1;
      // J60 is March 1 in every year: zero-based day 59 in a common year, 60 in a leap year.
      if (isLeap(y) && d.day >= 60) ++yday;  // February 29 is never counted
      break;
    case RuleDate::Kind::Julian0:
      yday = d.day;
      break;
    case RuleDate::Kind::MonthWeekDay: {
      const std::int64_t first = daysFromCivil(y, static_cast<unsigned>(d.month), 1);
      const int first_wday = static_cast<int>(weekday(sys_days(days(first))).c_encoding());
      // Adding 7 keeps the remainder non-negative. For the last Sunday of October 2024 the month
      // starts on a Tuesday (2), so this gives 1 + 5 + 28 = 34, which is past the end and steps
      // back to 27.
      int mday = 1 + (d.day - first_wday + 7) % 7 + (d.week - 1) * 7;
      const auto last = static_cast<int>(
          unsigned(year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(d.month)))).day()));
      while (mday > last) mday -= 7;
      yday = first + mday - 1 - daysFromCivil(y, 1, 1);
      break;
    }
  }
  return yday * kDay + d.time;
}

const LocalType& ruleType(const PosixRule& r, std::int64_t t) {
  if (!r.dst_type) return r.std_type;
  // The rule is evaluated for the year that t falls in by standard time, so the hours around New
  // Year use the local year.
  const int y = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(t + r.std_type.utoff)))).year());
  const std::int64_t ystart = daysFromCivil(y, 1, 1) * kDay;
  // The start moment is given in standard time, the end moment in daylight-saving time.
  const std::int64_t start = ystart + ruleMoment(r.start, y) - r.std_type.utoff;
  // With the end at 03:00 and an offset of 7200, daylight-saving time stops at 01:00 UTC.
  const std::int64_t end = ystart + ruleMoment(r.end, y) - r.dst_type->utoff;
  // When the start comes later in the year than the end, daylight-saving time spans New Year and
  // holds outside the interval from end to start. The start moment itself already counts as
  // daylight-saving time, the end moment as standard time.
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? *r.dst_type : r.std_type;
}

// ---- TZif ---------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  // The reading methods below do not check the remaining length; callers must first ask here for
  // all the bytes they are about to take.
  bool Has(std::size_t n) const { return d_.size() >= n; }
  // Bytes are big-endian. The cast to unsigned char stops a byte of 0x80 or more from being
  // sign-extended over the higher bits.
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d_[static_cast<std::size_t>(i)]);
    d_.remove_prefix(4);
    return v;
  }
  // Assembled unsigned and converted at the end, so moments before 1970 come out negative.
  std::int64_t I64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(d_[static_cast<std::size_t>(i)]);
    d_.remove_prefix(8);
    return static_cast<std::int64_t>(v);
  }
  std::uint8_t U8() {
    auto v = static_cast<std::uint8_t>(d_[0]);
    d_.remove_prefix(1);
    return v;
  }
  std::string_view Take(std::size_t n) {
    auto v = d_.substr(0, n);
    d_.remove_prefix(n);
    return v;
  }
  std::string_view Rest() const { return d_; }

 private:
  std::string_view d_;
};

// The field order is the order in the file; header fills the struct by position.
struct Counts {
  std::uint32_t isut, isstd, leap, time, type, chars;
};

std::optional<Counts> header(Reader& r) {
  // 44 bytes are 4 of magic, 16 skipped and six counts of 4.
  if (!r.Has(44) || r.Take(4) != "TZif") return std::nullopt;
  r.Take(16);  // version and reserved bytes
  // Braced initializers are evaluated from left to right, which ties each read to its field.
  Counts c{r.U32(), r.U32(), r.U32(), r.U32(), r.U32(), r.U32()};
  return c;
}

// Reads the version 2+ (64-bit) block and the footer; version 1 files are not supported,
// every zone database of the last decade carries the second block.
std::optional<Zone> parseTZif(std::string_view data) {
  if (data.size() < 5 || data[4] < '2') return std::nullopt;
  Reader r(data);
  auto c1 = header(r);
  if (!c1) return std::nullopt;
  // Size of the 32-bit block, needed only to step over it: each transition takes 4 bytes of time
  // and 1 of type index, each type 6, each leap record 8.
  const std::size_t v1 = std::size_t{c1->time} * 5 + c1->type * 6 + c1->chars + c1->leap * 8 + c1->isstd + c1->isut;
  if (!r.Has(v1)) return std::nullopt;
  r.Take(v1);
  auto c = header(r);
  if (!c || c->type == 0) return std::nullopt;
  // In the 64-bit block a transition takes 8 + 1 bytes and a leap record 8 + 4. This one check
  // covers all reads up to the footer, which must keep the order of the file.
  const std::size_t need = std::size_t{c->time} * 9 + c->type * 6 + c->chars + c->leap * 12 + c->isstd + c->isut;
  if (!r.Has(need)) return std::nullopt;
  Zone z;
  for (std::uint32_t i = 0; i < c->time; ++i) z.transitions.push_back(r.I64());
  for (std::uint32_t i = 0; i < c->time; ++i) {
    z.type_index.push_back(r.U8());
    // Lets lookup index types without a check of its own.
    if (z.type_index.back() >= c->type) return std::nullopt;
  }
  // The abbreviation texts follow the type records, so their positions are held until the texts
  // have been read.
  std::vector<std::uint8_t> abbr_index;
  for (std::uint32_t i = 0; i < c->type; ++i) {
    LocalType t;
    t.utoff = static_cast<std::int32_t>(r.U32());
    t.is_dst = r.U8() != 0;
    abbr_index.push_back(r.U8());
    z.types.push_back(t);
  }
  std::string_view chars = r.Take(c->chars);
  for (std::size_t i = 0; i < z.types.size(); ++i) {
    // substr would throw for a position beyond the end; here it fails the parse instead.
    if (abbr_index[i] >= chars.size()) return std::nullopt;
    auto rest = chars.substr(abbr_index[i]);
    z.types[i].abbrev = std::string(rest.substr(0, rest.find('\0')));
  }
  // Leap records and the two indicator arrays are not used, but must be skipped to reach the
  // footer.
  r.Take(std::size_t{c->leap} * 12 + c->isstd + c->isut);
  std::string_view footer = r.Rest();
  if (footer.size() >= 2 && footer[0] == '\n') {
    footer.remove_prefix(1);
    auto nl = footer.find('\n');
    // The rule stands between two line feeds. An empty or unreadable rule does not fail the file;
    // the last table entry then stays in force for good.
    if (nl != std::string_view::npos && nl > 0) {
      z.rule = RuleParser(footer.substr(0, nl)).Parse();
    }
  }
  return z;
}

// The static is initialized once, even with concurrent first callers. A failed load is remembered
// too and is not tried again.
const Zone* berlin() {
  static const std::optional<Zone> zone = []() -> std::optional<Zone> {
    auto data = FindEmbedded(ZoneFiles(), "Berlin");
    if (!data) return std::nullopt;
    return parseTZif(*data);
  }();
  return zone ? &*zone : nullptr;
}

LocalType lookup(std::int64_t t) {
  const Zone* z = berlin();
  if (!z) return LocalType{0, false, "UTC"};
  // Times before the first transition take the first type.
  if (z->transitions.empty() || t < z->transitions.front()) return z->types[0];
  // The rule takes over at the last transition; the table decides everything earlier.
  if (t >= z->transitions.back() && z->rule) return ruleType(*z->rule, t);
  // upper_bound finds the first transition after t, so the one before it is in force and a moment
  // equal to a transition already has the new type. The check against the first transition keeps
  // the index from going below zero.
  auto it = std::upper_bound(z->transitions.begin(), z->transitions.end(), t);
  const auto i = static_cast<std::size_t>(it - z->transitions.begin()) - 1;
  return z->types[z->type_index[i]];
}

// Reads `n` decimal digits at `pos`; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Reads without a length check; callers make sure that pos + n lies within the text.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct Fields {
  int y, mo, d, h, mi, s;
};

// "YYYY-MM-DD?hh:mm" with `sep` between date and time, optionally ":ss"; nullopt on mismatch.
std::optional<Fields> readFields(std::string_view s, char sep, bool with_seconds) {
  const std::size_t len = with_seconds ? 19 : 16;
  if (s.size() != len || s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':') return std::nullopt;
  if (with_seconds && s[16] != ':') return std::nullopt;
  // A field with a non-digit becomes -1 and fails the range checks that follow.
  Fields f{digits(s, 0, 4), digits(s, 5, 2), digits(s, 8, 2), digits(s, 11, 2), digits(s, 14, 2),
           with_seconds ? digits(s, 17, 2) : 0};
  if (f.y < 0 || f.mo < 1 || f.mo > 12 || f.d < 1 || f.h < 0 || f.h > 23 || f.mi < 0 || f.mi > 59 ||
      f.s < 0 || f.s > 59)
    return std::nullopt;
  // The ranges above still let through dates such as February 30, which the calendar check
  // refuses.
  if (!year_month_day(year(f.y), month(static_cast<unsigned>(f.mo)), day(static_cast<unsigned>(f.d))).ok())
    return std::nullopt;
  return f;
}

// Reads the fields as UTC. FromBerlin also uses it to turn wall-clock time into a plain count of
// seconds before subtracting an offset.
Time utcFrom(const Fields& f) {
  return Time(seconds(daysFromCivil(f.y, static_cast<unsigned>(f.mo), static_cast<unsigned>(f.d)) * kDay +
                      f.h * 3600 + f.mi * 60 + f.s));
}

CivilTime civil(std::int64_t local, std::string abbrev) {
  // Flooring rather than truncating keeps times before 1970 right: -1 becomes day -1 with 86399
  // seconds, that is 1969-12-31 23:59:59.
  const auto dp = floor<days>(sys_seconds(seconds(local)));
  const year_month_day ymd(dp);
  const std::int64_t secs = local - dp.time_since_epoch().count() * kDay;
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                   static_cast<int>(unsigned(ymd.day())), static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), std::move(abbrev)};
}

}  // namespace

// Whole seconds only, so a value survives FormatUTC and ParseUTC unchanged.
Time Now() { return floor<seconds>(system_clock::now()); }

std::string FormatUTC(Time t) {
  const CivilTime c = civil(t.time_since_epoch().count(), "UTC");
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Accepts the form FormatUTC writes, and the form with "T" with or without a final "Z"; all three
// are read as UTC.
Result<Time> ParseUTC(std::string_view text) {
  if (auto f = readFields(text, ' ', true)) return utcFrom(*f);
  if (text.size() == 20 && text.back() == 'Z') {
    if (auto f = readFields(text.substr(0, 19), 'T', true)) return utcFrom(*f);
  }
  if (auto f = readFields(text, 'T', true)) return utcFrom(*f);
  return Fail("ungültige Zeitangabe " + Quote(text));
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail("ungültige RFC-3339-Zeit " + Quote(text)); };
  // Guarantees at least one character after the 19 of date and time, so rest[0] exists.
  if (text.size() < 20) return bad();
  std::string date_time(text.substr(0, 19));
  if (date_time[10] == 't') date_time[10] = 'T';
  auto f = readFields(date_time, 'T', true);
  if (!f) return bad();
  std::string_view rest = text.substr(19);
  // A fraction needs at least one digit and is dropped, not rounded.
  if (rest[0] == '.') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return bad();
    rest.remove_prefix(i);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int h = digits(rest, 1, 2), m = digits(rest, 4, 2);
    if (h < 0 || h > 23 || m < 0 || m > 59) return bad();
    offset = (rest[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  } else {
    return bad();
  }
  // Offsets count east of UTC and are therefore subtracted: 12:00 at +02:00 is 10:00 UTC.
  return utcFrom(*f) - seconds(offset);
}

bool BerlinZoneLoaded() { return berlin() != nullptr; }

CivilTime ToBerlin(Time t) {
  const std::int64_t u = t.time_since_epoch().count();
  // The offset is looked up with the UTC moment, which is unambiguous, and only then added.
  LocalType lt = lookup(u);
  return civil(u + lt.utoff, std::move(lt.abbrev));
}

Result<Time> FromBerlin(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 ||
      !year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok())
    return Fail(fmt::format("ungültiges Datum {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, mo, d, h, mi, s));
  // The wall-clock time counted as if it were UTC; subtracting the right offset gives the real
  // moment.
  const std::int64_t local = utcFrom(Fields{y, mo, d, h, mi, s}).time_since_epoch().count();
  // The offsets in force within a day around the wall-clock time cover every transition
  // that could make it ambiguous or skipped.
  std::vector<std::int32_t> offsets;
  for (std::int64_t probe : {local - kDay, local, local + kDay}) {
    const std::int32_t o = lookup(probe).utoff;
    if (std::find(offsets.begin(), offsets.end(), o) == offsets.end()) offsets.push_back(o);
  }
  std::optional<std::int64_t> best;
  for (std::int32_t o : offsets) {
    const std::int64_t u = local - o;
    // An offset counts only if it is in force at the moment it leads to. 02:30 on 2024-10-27 fits
    // both 7200 (00:30 UTC) and 3600 (01:30 UTC), and 01:30 UTC wins.
    if (lookup(u).utoff == o && (!best || u > *best)) best = u;  // the later one: standard time
  }
  if (!best) {
    // Skipped by a spring transition: read with the offset before it, which lands as far
    // after the gap as the time was into it.
    const std::int32_t max_off = *std::max_element(offsets.begin(), offsets.end());
    // For 02:30 on 2024-03-31 neither offset fits. Subtracting the larger one, 7200, gives 00:30
    // UTC, before the change, where 3600 is in force; the result is 01:30 UTC, shown as 03:30.
    best = local - lookup(local - max_off).utoff;
  }
  return Time(seconds(*best));
}

// 01:30 UTC on 2024-03-31 reads "31.03.2024 03:30 CEST".
std::string berlinFmt(Time t) {
  const CivilTime c = ToBerlin(t);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d} {}", c.day, c.month, c.year, c.hour, c.minute, c.abbrev);
}

// The form ParseBerlinInput reads back. Seconds and abbreviation are left out, so a moment in the
// first pass of the repeated autumn hour comes back one hour later.
std::string BerlinInputValue(Time t) {
  const CivilTime c = ToBerlin(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

Result<Time> ParseBerlinInput(std::string_view text) {
  auto f = readFields(text, 'T', false);
  if (!f) return Fail("ungültige Zeitangabe " + Quote(text));
  return FromBerlin(f->y, f->mo, f->d, f->h, f->mi, 0);
}

}  // namespace orvex
