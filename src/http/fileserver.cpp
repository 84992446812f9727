// File serving: embedded folders, disk folders and single files, with content types by
// extension, Last-Modified, conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range) and byte ranges.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <system_error>

#include <openssl/evp.h>

#include "common/files.h"
#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

using internal::EqualFold;
using internal::TrimOWS;
using Clock = std::chrono::system_clock;

// Where the bytes come from: `copy` writes [offset, offset+length) to the response;
// `direct`, when set, hands the range to a server connection without copying (false: not
// taken, copy instead).
struct Content {
  std::int64_t size = 0;
  std::optional<std::chrono::sys_seconds> modtime;
  // Returns false when the range could not be written in full, so a multi-range answer stops there
  // instead of sending the next part.
  std::function<bool(std::int64_t offset, std::int64_t length, ResponseWriter& w)> copy;
  std::function<bool(std::int64_t offset, std::int64_t length, internal::DirectSender& d)> direct;
};

// None means the header is absent or cannot be used, and the next check decides. True lets the
// request go on. False means the precondition failed, which gives a 412, a 304 or, for If-Range,
// the whole content.
enum class Cond { None, True, False };

// Splits a header value at its commas and drops empty elements: ", \"a\", W/\"b\"" gives "a" with
// its quotes and W/"b". Quotes and the weak prefix stay on, since the callers compare them.
std::vector<std::string> etagList(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view t = TrimOWS(v.substr(0, comma));
    if (!t.empty()) out.emplace_back(t);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// Drops the weak prefix, so W/"x" and "x" count as the same tag. This is for If-None-Match;
// If-Match and If-Range need strong tags and must not use it.
std::string_view weakless(std::string_view e) { return e.starts_with("W/") ? e.substr(2) : e; }

// Strong comparison: a weak tag on either side never matches. The current tag is read from the
// response headers, so it must be set before serveContent runs. Without one, every listed tag
// fails and just "*" can pass.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.headers.Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = w.Header().Get("Etag");
  for (const auto& t : etagList(im)) {
    if (t == "*") return Cond::True;
    if (!etag.empty() && !t.starts_with("W/") && !etag.starts_with("W/") && t == etag) return Cond::True;
  }
  return Cond::False;
}

// The result is inverted: a matching tag, or "*", gives False because the client already has this
// content. Weak comparison is enough here, as the cached copy is reused whole and not joined with
// new bytes.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.headers.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.Header().Get("Etag");
  for (const auto& t : etagList(inm)) {
    if (t == "*") return Cond::False;
    if (!etag.empty() && weakless(t) == weakless(etag)) return Cond::False;
  }
  return Cond::True;
}

// An unknown modification time or an unreadable date gives None, so the header is ignored rather
// than failing the request. Equal times count as unmodified; both sides are whole seconds.
Cond checkIfUnmodifiedSince(const Request& r, const std::optional<std::chrono::sys_seconds>& mod) {
  std::string ius = r.headers.Get("If-Unmodified-Since");
  if (ius.empty() || !mod) return Cond::None;
  auto t = internal::ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return *mod <= *t ? Cond::True : Cond::False;
}

// False means not modified since that date, which the caller turns into a 304. Other methods than
// GET and HEAD get None, because a 304 makes no sense for them.
Cond checkIfModifiedSince(const Request& r, const std::optional<std::chrono::sys_seconds>& mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || !mod) return Cond::None;
  auto t = internal::ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return *mod <= *t ? Cond::False : Cond::True;
}

// Decides whether a Range may be honoured: the client joins the part to bytes it already holds, so
// both must come from the same content. Hence a tag needs a strong match and a date must equal the
// modification time exactly, where the other date checks accept a later one. With a date but no
// known modification time the answer is False.
Cond checkIfRange(ResponseWriter& w, const Request& r, const std::optional<std::chrono::sys_seconds>& mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.headers.Get("If-Range");
  if (ir.empty()) return Cond::None;
  if (ir.starts_with('"') || ir.starts_with("W/")) {
    std::string etag = w.Header().Get("Etag");
    return !etag.empty() && !ir.starts_with("W/") && ir == etag ? Cond::True : Cond::False;
  }
  if (!mod) return Cond::False;
  auto t = internal::ParseHTTPDate(ir);
  return t && *t == *mod ? Cond::True : Cond::False;
}

// Ends the request with a 304. The headers describing a body go, since none follows, and
// Last-Modified goes too when an Etag already identifies the content.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// A range already resolved against the content size, so start + length never goes past the end.
struct Range {
  std::int64_t start, length;
};

// Accepts digits alone, so a sign or a space fails. The limit of 18 digits keeps the largest
// value, 999999999999999999, inside 64 bits, and no overflow check is needed in the loop. On
// failure `out` may hold a partial value.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// nullopt with `err` set on a bad header.
std::optional<std::vector<Range>> parseRange(std::string_view s, std::int64_t size, std::string& err,
                                             bool& no_overlap) {
  // Resolves each range against `size`, in the order asked, without merging or sorting. One
  // malformed element refuses the whole header, while one starting past the end is skipped.
  // "bytes=" with no elements gives an empty list, which serveContent answers with the whole
  // content.
  if (!s.starts_with("bytes=")) {
    err = "invalid range";
    return std::nullopt;
  }
  std::vector<Range> out;
  bool skipped = false;
  std::string_view rest = s.substr(6);
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view ra = TrimOWS(rest.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        err = "invalid range";
        return std::nullopt;
      }
      std::string_view start = TrimOWS(ra.substr(0, dash)), end = TrimOWS(ra.substr(dash + 1));
      Range r{};
      std::int64_t i;
      // A suffix range counts from the end: with a size of 1000, "-200" gives start 800 and length
      // 200. A suffix longer than the content is cut to it, so "-5000" gives all 1000 bytes from
      // 0.
      if (start.empty()) {
        if (!parseInt(end, i)) {
          err = "invalid range";
          return std::nullopt;
        }
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!parseInt(start, i)) {
          err = "invalid range";
          return std::nullopt;
        }
        // Offsets count from 0, so with a size of 1000 a start of 1000 is already past the end.
        // The element is skipped before its end is read, and the remaining ones can still be
        // served.
        if (i >= size) {
          skipped = true;
          goto next;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          std::int64_t e;
          // A reversed range such as "5-3" is malformed, not merely outside the content, so it
          // refuses the whole header.
          if (!parseInt(end, e) || r.start > e) {
            err = "invalid range";
            return std::nullopt;
          }
          // The end is inclusive. With a size of 1000, "900-1999" becomes 900 to 999, a length of
          // 999 - 900 + 1 = 100.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      out.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Ranges were asked for but all start past the end. The flag separates this from a malformed
  // header, since this 416 also tells the client the real size.
  if (skipped && out.empty()) {
    no_overlap = true;
    err = "invalid range: failed to overlap";
    return std::nullopt;
  }
  return out;
}

// Answers from `c` by the usual order of HTTP: preconditions first, then the range, then the
// content type, and the body last. The caller must have set any Etag or Content-Type of its own
// beforehand, because both are read back from the response headers.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, const Content& c) {
  // Set before the checks so that a 304 can carry it when there is no Etag.
  if (c.modtime) w.Header().Set("Last-Modified", internal::FormatHTTPDate(Clock::time_point(*c.modtime)));

  // If-Unmodified-Since counts just when If-Match is absent, because a tag is more exact than a
  // date in whole seconds.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, c.modtime);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // A match tells a reader that its copy is current. For other methods the same match is a
      // failed precondition, so they get 412.
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    // The date is looked at just without If-None-Match. When tags were sent and none matched, the
    // content has changed even if its time suggests otherwise.
    case Cond::None:
      if (checkIfModifiedSince(r, c.modtime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True: break;
  }
  std::string range_req = r.headers.Get("Range");
  // The client's part belongs to other content, so the range is dropped and the whole is sent with
  // 200. Without an If-Range header the result is None and the range stays.
  if (!range_req.empty() && checkIfRange(w, r, c.modtime) == Cond::False) range_req.clear();

  std::string ctype;
  if (!w.Header().Has("Content-Type")) {
    ctype = ContentTypeByExtension(name);
    if (ctype.empty()) {
      // Guess from the first bytes.
      ResponseRecorder probe;
      // Runs the copy function into a recorder to get up to 512 bytes for the guess; nothing
      // reaches the client yet.
      c.copy(0, std::min<std::int64_t>(c.size, 512), probe);
      ctype = internal::DetectContentType(probe.Body());
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  int code = 200;
  std::int64_t send_size = c.size;
  std::vector<Range> ranges;
  if (!range_req.empty()) {
    std::string err;
    bool no_overlap = false;
    auto parsed = parseRange(range_req, c.size, err, no_overlap);
    if (!parsed) {
      if (no_overlap) w.Header().Set("Content-Range", fmt::format("bytes */{}", c.size));
      Error(w, err, 416);
      return;
    }
    std::int64_t sum = 0;
    for (const auto& x : *parsed) sum += x.length;
    // Ranges adding up to more than the content are ignored and the whole goes out with 200. For
    // 1000 bytes, "0-999,0-999" sums to 2000, so overlapping ranges cannot multiply the size of
    // the answer.
    if (sum <= c.size) ranges = std::move(*parsed);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // For "bytes=500-599" of 1000 bytes this gives "bytes 500-599/1000" and sends 100 bytes. The
  // last position is inclusive, hence the - 1.
  if (ranges.size() == 1) {
    const Range& ra = ranges.front();
    code = 206;
    send_size = ra.length;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, c.size));
  } else if (ranges.size() > 1) {
    code = 206;
    // The boundary is 128 random bits as 32 hex digits, so it is very unlikely to occur inside the
    // content, where it would end a part early.
    std::mt19937_64 rng(std::random_device{}());
    std::string boundary = fmt::format("{:016x}{:016x}", rng(), rng());
    // All part headers are built before anything is sent, because Content-Length must count them,
    // the ranges and the closing boundary.
    std::vector<std::string> part_heads;
    std::int64_t total = 0;
    for (const auto& ra : ranges) {
      part_heads.push_back(fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                       boundary, ra.start, ra.start + ra.length - 1, c.size, ctype));
      total += static_cast<std::int64_t>(part_heads.back().size()) + ra.length;
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<std::int64_t>(tail.size());
    // Replaces the file's own type, which by now is held in `ctype` and written in each part
    // instead.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (!w.Header().Has("Content-Encoding")) w.Header().Set("Content-Length", std::to_string(total));
    w.WriteHeader(code);
    if (r.method == "HEAD") return;
    // Parts go through `copy`, since each range must follow its own header. The first failed write
    // ends the answer.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!w.Write(part_heads[i])) return;
      if (!c.copy(ranges[i].start, ranges[i].length, w)) return;
    }
    w.Write(tail);
    return;
  }
  // With a Content-Encoding already set, no length is declared here.
  if (!w.Header().Has("Content-Encoding")) w.Header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  std::int64_t start = ranges.empty() ? 0 : ranges.front().start;
  // Tried after the headers are written. A false result must mean that no body byte was sent,
  // because the copy below then starts again from the beginning of the range.
  if (auto* d = dynamic_cast<internal::DirectSender*>(&w); d != nullptr && c.direct && c.direct(start, send_size, *d))
    return;
  c.copy(start, send_size, w);
}

// Serves the disk file at `full`; folders and missing files are 404.
void serveDiskFile(ResponseWriter& w, Request& r, const std::string& full, std::string_view name) {
  auto opened = files::Open(full, files::Access::Read);
  if (!opened) {
    const std::error_code e = opened.error();
    // These errors mean the path names no servable file, so the client sees an ordinary 404.
    // Refused access gives 403 and anything else 500.
    if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory ||
        e == std::errc::filename_too_long || e == std::errc::too_many_symbolic_link_levels ||
        e == std::errc::is_a_directory) {
      NotFound(w, r);
    } else if (e == std::errc::permission_denied || e == std::errc::operation_not_permitted) {
      Error(w, "403 Forbidden", 403);
    } else {
      Error(w, "500 Internal Server Error", 500);
    }
    return;
  }
  const int fd = *opened;
  // Size and time come from the open descriptor, not the path, so they describe the file being
  // read even if the path is replaced meanwhile.
  auto info = files::InfoOf(fd);
  if (!info) {
    (void)files::Close(fd);
    Error(w, "500 Internal Server Error", 500);
    return;
  }
  if (info->type == files::Info::Type::Folder) {
    (void)files::Close(fd);
    NotFound(w, r);
    return;
  }
  Content c;
  c.size = info->size;
  c.modtime = info->modified;
  // Reads at explicit offsets in pieces of up to 32 KiB, so a large file is never held in memory
  // whole. Reading no bytes before `len` is used up, as when the file has been shortened, returns
  // false. The lambda borrows `fd`, which stays open until serveContent returns.
  c.copy = [fd](std::int64_t off, std::int64_t len, ResponseWriter& out) {
    std::vector<char> buf(32 * 1024);
    while (len > 0) {
      auto n = files::ReadAt(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(len, buf.size())), off);
      if (!n || *n == 0) return false;
      if (!out.Write(std::string_view(buf.data(), *n))) return false;
      off += static_cast<std::int64_t>(*n);
      len -= static_cast<std::int64_t>(*n);
    }
    return true;
  };
  // The connection sends the file itself, with its own descriptor.
  c.direct = [fd](std::int64_t off, std::int64_t len, internal::DirectSender& d) {
    // A duplicate is needed because `fd` is closed as soon as serveContent returns. When SendFile
    // accepts, the duplicate is its responsibility; when it declines, it is closed here and the
    // bytes are copied instead.
    auto own = files::Duplicate(fd);
    if (!own) return false;
    if (d.SendFile(*own, off, len)) return true;
    (void)files::Close(*own);
    return false;
  };
  serveContent(w, r, name, c);
  (void)files::Close(fd);
}

// Looks for ".." as a whole segment between slashes or backslashes: "a/../b" is found, "a..b" is
// not.
bool containsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  std::size_t i = 0;
  // The last segment has no separator after it, so its end is taken as the end of the string; i
  // then becomes size + 1 and the loop stops.
  while (i <= p.size()) {
    std::size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// A strong validator from the bytes themselves: the first 128 bits of their SHA-256, quoted.
// Any change of a file gives it another tag, whatever its size or time.
std::string contentTag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty tag, and the file is then served without an Etag.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n < 16) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Each byte gives two digits, high half first, so 0xa7 becomes "a7". Sixteen bytes make 32
  // digits, or 34 characters with the quotes.
  for (int i = 0; i < 16; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

}  // namespace

// Looks at the last dot of the last path segment, in lower case: "img/Logo.PNG" gives image/png,
// and a dot in a folder name does not count. An empty result means unknown, and serveContent then
// guesses from the bytes.
std::string ContentTypeByExtension(std::string_view filename) {
  std::size_t slash = filename.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".db", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".msi", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".sig", "application/octet-stream"},
      {".sqlite", "application/vnd.sqlite3"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "";
}

Handler EmbeddedFileServer(std::span<const EmbeddedFile> files) {
  // The files are part of the executable, so their tags are computed once, here.
  auto tags = std::make_shared<std::vector<std::string>>();
  tags->reserve(files.size());
  for (const auto& f : files) tags->push_back(contentTag(f.data));
  // The span is copied but not the files behind it, so their bytes must outlive the handler. The
  // tags are shared, so copies of the handler do not duplicate them.
  return [files, tags](ResponseWriter& w, Request& r) {
    if (r.path.empty() || r.path.ends_with('/')) {
      NotFound(w, r);
      return;
    }
    // Embedded names have no leading slash, so the one needed for cleaning is cut off again:
    // "/css/a.css" is looked up as "css/a.css".
    std::string name = internal::CleanPath("/" + r.path).substr(1);
    if (name.empty()) {
      NotFound(w, r);
      return;
    }
    const auto file = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.name == name; });
    if (file == files.end()) {
      NotFound(w, r);
      return;
    }
    // The pages name these files without a version, so a browser keeps a copy but asks again
    // on every use (no-cache): after an update the changed tag brings the new file at once, an
    // unchanged file costs a 304 without a body.
    const std::string& tag = (*tags)[static_cast<std::size_t>(file - files.begin())];
    // Must come before serveContent, whose conditional checks read the tag from these headers.
    if (!tag.empty()) w.Header().Set("Etag", tag);
    w.Header().Set("Cache-Control", "no-cache");
    Content c;
    c.size = static_cast<std::int64_t>(file->data.size());
    std::string_view bytes = file->data;
    c.copy = [bytes](std::int64_t off, std::int64_t len, ResponseWriter& out) {
      return out.Write(bytes.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len)));
    };
    // Passes a view of the embedded bytes without copying them, which works because they stay in
    // place for the life of the program.
    c.direct = [bytes](std::int64_t off, std::int64_t len, internal::DirectSender& d) {
      return d.SendStatic(bytes.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len)));
    };
    serveContent(w, r, name, c);
  };
}

Handler DirFileServer(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return [dir = std::move(dir)](ResponseWriter& w, Request& r) {
    // System calls take paths that end at the first NUL, so "a.txt\0.png" would open a.txt while
    // its type was chosen from ".png".
    if (r.path.find('\0') != std::string::npos) {
      NotFound(w, r);
      return;
    }
    // Cleaned as a rooted path, so ".." can never climb above the folder.
    std::string rel = internal::CleanPath("/" + r.path);
    // The root is the folder itself, which has no file to serve.
    if (rel == "/") {
      NotFound(w, r);
      return;
    }
    serveDiskFile(w, r, dir + rel, rel);
  };
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  // Checks the path of the request, not `path`, which the calling code chose. The request path has
  // no part in finding the file here.
  if (containsDotDot(r.path)) {
    Error(w, "invalid URL path", 400);
    return;
  }
  serveDiskFile(w, r, path, path);
}

}  // namespace orvex::http
