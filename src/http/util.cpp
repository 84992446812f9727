// Header fields, query values, percent-encoding, path cleaning, HTTP dates and the small
// content sniffer shared by the responses.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <chrono>
#include <ctime>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace internal {

namespace {

// Folds ASCII only, whatever the locale: 'A' (65) becomes 'a' (97), while bytes outside A-Z, those
// of UTF-8 sequences included, come back as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The value 0 to 15 of a hex digit in either case, or -1 for any other character; callers must
// test for the negative value before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned char because std::isalnum is undefined for negative arguments, which a plain
// char above 0x7f can be.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes one byte as a percent triplet, high nibble first: 0xE9 gives indices 14 and 9, so "%E9".
// A multi-byte UTF-8 character becomes one triplet per byte.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Indexed by weekday with Sunday as 0, the numbering weekday::c_encoding uses. FormatHTTPDate
// writes these names and scanDate reads them, so order and spelling matter to both.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Compares byte by byte with ASCII folding. Header names, list tokens, parameter names, HTML
// signatures and date names all go through it, so a change here reaches all of them.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The result is a view into the caller's text, valid only as long as that text; input made up of
// blanks gives an empty view.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space and comma pass; control bytes, DEL and everything from 0x80 up do not. The semicolon is
// out because it separates cookies in a header.
bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Decodes in a single pass, so "%2525" gives "%25" and not "%". With plus_is_space, "a%2Bb+c"
// gives "a+b c"; without it the plus stays. One bad escape makes the whole result nullopt. Decoded
// bytes are not checked, so the result may hold zero bytes or invalid UTF-8.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" i + 2 is 2 and the size is 2, so it is
      // refused, while "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes a whole path: the slashes stay as separators, unlike in PathEscape. A '%' in the input
// is escaped again, so the path must be given in decoded form.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (unreserved(c) || std::strchr("/$&+,:;=@!'()*", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Resolves a path purely as text, without looking at the file system: empty and "." segments go,
// and ".." removes the segment before it. "/a/../../b" gives "/b", "a/.." gives "." and "../a"
// stays. A trailing slash is lost; CleanRequestPath puts it back.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  // These views point into `p`, which must outlive the loop; the text is copied only when the
  // result is joined.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() because a trailing slash leaves i there; that last round sees an
  // empty part and drops it. i then moves past the size, which ends the loop.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A leading ".." kept for a relative path must not be removed by the next one: "../.." keeps
      // both parts. In a rooted path a ".." with nothing before it is dropped, since there is
      // nothing above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// The result starts with a slash in every case: "" gives "/", "a//b" gives "/a/b".
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // CleanPath drops the trailing slash, so it is restored: "/a/b/../" gives "/a/". The root is
  // left out, as it would turn into "//".
  if (rooted.size() > 1 && rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Writes the fixed-length English form in UTC, for example "Sun, 06 Nov 1994 08:49:37 GMT". The
// names come from the tables above, so the locale has no influence.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds secs{seconds(system_clock::to_time_t(t))};
  // floor rounds down for times before 1970 too, so the remainder is never negative: one second
  // before the epoch is day -1 at 23:59:59.
  const sys_days day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

namespace {

// Full names in the same order as kDays; scanDate walks both tables with one index. The same holds
// for kMonthNames and kMonths.
constexpr std::array<const char*, 7> kDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonthNames = {"January", "February", "March",     "April",
                                                     "May",     "June",     "July",      "August",
                                                     "September", "October", "November", "December"};

// The range from tab to carriage return takes in line feed, vertical tab and form feed, so this is
// wider than the blanks TrimOWS removes.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields a date text gives, as the C library's strptime fills them.
struct DateFields {
  // For 1994 this holds 94, for 2037 it holds 137; ParseHTTPDate adds the 1900 again.
  int year = 0;  // years since 1900
  int month = 0;  // 0-11
  int day = 0;
  int hour = 0, minute = 0, second = 0;
};

// Reads `text` by `format` the way the C library's strptime does in the C locale, for the
// conversions the three HTTP date forms use: a blank in the format takes any run of blanks
// (also none); %a/%A take a weekday's full or short name, %b a month's, in any case (the
// longest that fits); numbers skip blanks before them and take at most as many digits as the
// field has while the value can still grow within its range; %y below 69 is 20xx; any other
// character must be there as it is. True when the whole text is taken.
bool scanDate(std::string_view text, std::string_view format, DateFields& out) {
  // The reading position, shared by both lambdas and the loop. It never passes text.size(), which
  // keeps the subtraction in `name` from wrapping. A failed step may leave it advanced, so callers
  // give up at once.
  std::size_t at = 0;
  auto number = [&](int from, int to, int digits, int& value) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    value = 0;
    // Stops before a digit that could only exceed the range: with a limit of 31, "45" reads 4,
    // because 40 is already over it, and leaves the 5 for the next format character, which then
    // usually fails.
    do {
      value = value * 10 + (text[at++] - '0');
    } while (--digits > 0 && value * 10 <= to && at < text.size() && text[at] >= '0' && text[at] <= '9');
    return value >= from && value <= to;
  };
  auto name = [&](const char* const* full, const char* const* short_names, int count, int& index) {
    std::size_t longest = 0;
    for (int i = 0; i < count; ++i) {
      for (std::string_view n : {std::string_view(full[i]), std::string_view(short_names[i])}) {
        // Taking the longest match matters: "Sunday" also begins with "Sun", and stopping there
        // would leave "day" unread and fail the date.
        if (n.size() > longest && text.size() - at >= n.size() && EqualFold(text.substr(at, n.size()), n)) {
          longest = n.size();
          index = i;
        }
      }
    }
    at += longest;
    return longest > 0;
  };
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (isSpace(format[f])) {
      while (at < text.size() && isSpace(text[at])) ++at;
      continue;
    }
    if (format[f] != '%') {
      if (at >= text.size() || text[at] != format[f]) return false;
      ++at;
      continue;
    }
    int value = 0;
    // Steps over the '%' to its conversion letter, so a format must not end in a lone '%'.
    switch (format[++f]) {
      case 'a':
      case 'A':
        // The weekday only has to be a valid name. Its index is dropped and not compared with the
        // date, so a wrong weekday is still accepted.
        if (!name(kDayNames.data(), kDays.data(), 7, value)) return false;
        break;
      case 'b':
        if (!name(kMonthNames.data(), kMonths.data(), 12, out.month)) return false;
        break;
      case 'd':
      case 'e':
        if (!number(1, 31, 2, out.day)) return false;
        break;
      case 'Y':
        if (!number(0, 9999, 4, value)) return false;
        out.year = value - 1900;
        break;
      case 'y':
        if (!number(0, 99, 2, value)) return false;
        out.year = value >= 69 ? value : value + 100;
        break;
      case 'H':
        if (!number(0, 23, 2, out.hour)) return false;
        break;
      case 'M':
        if (!number(0, 59, 2, out.minute)) return false;
        break;
      case 'S':
        // Leap seconds pass here; ParseHTTPDate adds them as plain seconds, so 23:59:60 becomes
        // midnight of the next day.
        if (!number(0, 61, 2, out.second)) return false;
        break;
      default:
        return false;
    }
  }
  // Text left over after the last conversion makes the date invalid.
  return at == text.size();
}

}  // namespace

// Tries the three forms in turn and takes the first that fits the whole text; nullopt when none
// does.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s) {
  using namespace std::chrono;
  std::string_view text = TrimOWS(s);
  text = text.substr(0, text.find('\0'));  // the C library's reading ended at a zero byte
  for (std::string_view f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each form, so a failed attempt leaves no fields behind for the next.
    DateFields d;
    if (!scanDate(text, f, d)) continue;
    // As timegm counts: days past the month's end run on into the next month.
    const sys_days first = year_month_day{year(d.year + 1900), month(static_cast<unsigned>(d.month + 1)), day(1)};
    // The day is added as a count, not checked against the month: 31 February 2023 is 1 February
    // plus 30 days, which is 3 March.
    return sys_seconds(first + days(d.day - 1)) + hours(d.hour) + minutes(d.minute) + seconds(d.second);
  }
  return std::nullopt;
}

// Looks at no more than the first 512 bytes. HTML and XML may follow leading white space, so they
// are tested on `rest`; the binary signatures must stand at the very start, on `head`. Empty data
// counts as plain text.
std::string DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  std::size_t ws = 0;
  while (ws < head.size() && std::strchr("\t\n\f\r ", head[ws]) != nullptr) ++ws;
  std::string_view rest = head.substr(ws);
  auto startsFold = [&](std::string_view sig) {
    return rest.size() >= sig.size() && EqualFold(rest.substr(0, sig.size()), sig);
  };
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<TABLE",
                               "<DIV", "<P", "<A", "<H1", "<BR", "<!--", "<TITLE", "<STYLE"}) {
    // The tag name has to end here, otherwise "<article>" would match "<A". The size test comes
    // first, as it guards the access behind the signature; a text that ends right after the tag
    // name does not count as HTML.
    if (startsFold(sig) && rest.size() > sig.size() &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  if (head.starts_with("SQLite format 3")) return "application/octet-stream";
  // Runs after the signatures, because some of them hold control bytes themselves. Read as
  // unsigned, bytes from 0x80 up are no control bytes, so UTF-8 text stays text.
  for (unsigned char c : head) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Drops the parameters and folds the case, so callers can compare directly: "Text/HTML;
// charset=utf-8" gives "text/html".
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  std::string out(TrimOWS(t));
  for (char& c : out) c = lower(c);
  return out;
}

// Walks the parameters from semicolon to semicolon and returns the first whose name matches in any
// case; the value keeps its case. For `a/b; x="1;2"; y=3` and "y", the quoted value is consumed as
// a unit, so the semicolon inside it does not split it.
std::optional<std::string> MediaParam(std::string_view ct, std::string_view name) {
  std::size_t pos = ct.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = ct.substr(pos + 1);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimOWS(rest.substr(0, eq));
    std::string_view after = TrimOWS(rest.substr(eq + 1));
    std::string value;
    std::size_t consumed;
    if (!after.empty() && after.front() == '"') {
      std::size_t i = 1;
      for (; i < after.size() && after[i] != '"'; ++i) {
        // A backslash inside quotes stands for the character after it, so an escaped quote is
        // taken into the value and does not end it.
        if (after[i] == '\\' && i + 1 < after.size()) ++i;
        value += after[i];
      }
      if (i >= after.size()) return std::nullopt;  // unterminated quote
      // Counts the closing quote as well, so the search for the next semicolon starts behind it.
      consumed = i + 1;
    } else {
      std::size_t end = after.find(';');
      value = std::string(TrimOWS(after.substr(0, end)));
      consumed = end == std::string_view::npos ? after.size() : end;
    }
    if (EqualFold(key, name)) return value;
    std::string_view tail = after.substr(consumed);
    std::size_t next = tail.find(';');
    if (next == std::string_view::npos) return std::nullopt;
    // The text is cut down to the unread tail and `pos` is an index into that tail, so both must
    // change together.
    ct = tail;
    pos = next;
  }
  return std::nullopt;
}

// Compares whole list elements: "keep-alive, Upgrade" has the token "upgrade" but not "keep".
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (EqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    // Needed for the loop to end: npos + 1 wraps to 0, and remove_prefix(0) would leave the same
    // list for ever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

namespace {
class StringReader : public BodyReader {
 public:
  StringReader(std::string data, bool truncated) : data_(std::move(data)), truncated_(truncated) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    // The error comes only after all kept bytes were delivered, so a reader gets the beginning of
    // a body that was cut off and cannot mistake it for a complete one. A read of length 0 does
    // not raise it.
    if (truncated_ && pos_ == data_.size() && len > 0) return Fail("http: request body too large", orvex::Error::Kind::TooLarge);
    std::size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool truncated_;
  // Never exceeds data_.size(), so the subtraction in Read cannot wrap; at the end Read gives 0.
  std::size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<BodyReader> StringBody(std::string data, bool truncated) {
  return std::make_unique<StringReader>(std::move(data), truncated);
}

}  // namespace internal

using internal::EqualFold;

// --- Headers ---

std::string Headers::Get(std::string_view name) const {
  // The first field of that name wins. A missing field and an empty one both give ""; Has tells
  // them apart.
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// Leaves exactly one field of that name. It keeps the position and the spelling of the first one
// already there; only the value changes.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  // Removal starts behind the field just updated, so only later duplicates go.
  auto first = it + 1;
  fields_.erase(std::remove_if(first, fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// Does not look for an existing field: repeated names stay separate and in order, as Values
// returns them.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// --- Values ---

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(std::string(key));
  return it == map_.end() || it->second.empty() ? "" : it->second.front();
}

// Points into the map, so it is valid only while the key's entry exists; nullptr means the key is
// absent. Keys are matched exactly, unlike header names.
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = map_.find(std::string(key));
  return it == map_.end() ? nullptr : &it->second;
}

bool Values::Has(std::string_view key) const { return map_.contains(std::string(key)); }

void Values::Add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  map_[std::move(key)] = {std::move(value)};
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) {
      // Even a pair with empty key and value writes "=", so `out` is empty only before the first
      // pair.
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace internal {
// Adds the pairs of `query` to `out`; malformed pairs are skipped and the first problem is
// returned.
std::optional<orvex::Error> ParseQueryInto(Values& out, std::string_view query) {
  // Only the first problem is kept, while reading goes on: "a=1&b;c=2&d=%zz&e" adds a and e, skips
  // the other two and reports the semicolon.
  std::optional<orvex::Error> err;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!err) err = orvex::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A key without '=' gets an empty value; only the first '=' splits, so "a=b=c" gives "b=c" for
    // a.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = Unescape(k, true);
    auto value = key ? Unescape(v, true) : std::nullopt;
    if (!key || !value) {
      if (!err) err = Errorf("invalid URL escape in \"{}\"", pair);
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return err;
}
}  // namespace internal

// Strict where ParseQueryInto is lenient: one malformed pair fails the whole query, and the good
// pairs are dropped.
Result<Values> ParseQuery(std::string_view query) {
  Values v;
  if (auto err = internal::ParseQueryInto(v, query)) return Fail(*err);
  return v;
}

// The counterpart of Unescape with plus_is_space: "a b+c" gives "a+b%2Bc". A real plus has to be
// escaped, or it would be read back as a space.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (internal::unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      internal::appendEscaped(out, c);
    }
  }
  return out;
}

// Escapes a single path segment: the slash becomes "%2F" so that it cannot split the segment, and
// a space becomes "%20", since a plus in a path stands for itself.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (internal::unreserved(c) || std::strchr("$&+:=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      internal::appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace orvex::http
