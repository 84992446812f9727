// Response helpers: the plain error reply, redirects, cookies, JSON, status texts and prefix
// removal.
#include <boost/url/parse.hpp>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

// Both kinds of quotes are escaped, so the result also fits inside a quoted attribute, as Redirect
// uses it.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes %C3%A9. ASCII passes
// unchanged, percent signs included, and existing escapes are therefore not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
}

bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!isTokenChar(c)) return false;
  return true;
}

// Drops bad bytes instead of rejecting the whole value. The check is a plain function pointer, so
// a lambda passed here can't capture anything.
std::string sanitize(std::string_view v, bool (*valid)(unsigned char)) {
  std::string out;
  for (unsigned char c : v)
    if (valid(c)) out += static_cast<char>(c);
  return out;
}

// A semicolon would end the Path attribute and start another one.
bool validCookiePathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

// One leading dot is accepted, and Cookie::String removes it on output; a dot alone is refused.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty()) return false;
  for (unsigned char c : d)
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

// Headers have to be changed before WriteHeader, which takes a copy of them. Content-Length is
// dropped because it would describe the body the handler had planned, not this message. The
// handler keeps running afterwards and has to return by itself.
void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

// A location without scheme and host is resolved against the request path. For path /a/b and
// location c/../d?x=1 the directory is /a/, the joined path /a/c/../d is cleaned to /a/d, and the
// query goes back on: /a/d?x=1. Absolute locations, and those that don't parse, skip this step.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  std::string url(location);
  auto parsed = boost::urls::parse_uri_reference(location);
  if (parsed && !parsed->has_scheme() && !parsed->has_authority()) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url.front() != '/') {
      // Without a slash in oldpath, rfind gives npos and npos + 1 wraps to 0, so the directory is
      // empty.
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    std::string query;
    // The query is cut off first so that cleaning can't alter dots or slashes in it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered because cleaning may remove the final slash, which can lead to a different
    // resource.
    bool trailing = !url.empty() && url.back() == '/';
    url = internal::CleanPath(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  Headers& h = w.Header();
  // Read before the header is set below. A Content-Type from the handler means it writes its own
  // body, so no link is added.
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_ct && r.method == "GET") {
    w.Write("<a href=\"" + htmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

// An invalid name gives an empty string, which SetCookie takes as nothing to send. Bad bytes in
// the value or path are dropped, and an invalid domain leaves out just that attribute.
std::string Cookie::String() const {
  if (!validCookieName(name)) return "";
  std::string b = name;
  b += '=';
  std::string v = sanitize(value, [](unsigned char c) {
    return internal::ValidCookieValueByte(c) || c == ' ' || c == ',';
  });
  // Spaces and commas are allowed only inside quotes: the value "a b" goes out with its quotes,
  // and Request::CookieValue strips them again.
  if (v.find_first_of(" ,") != std::string::npos) {
    b += '"' + v + '"';
  } else {
    b += v;
  }
  if (!path.empty()) b += "; Path=" + sanitize(path, validCookiePathByte);
  if (!domain.empty() && validCookieDomain(domain))
    b += "; Domain=" + (domain.front() == '.' ? domain.substr(1) : domain);
  if (expires) {
    // Dates before 1601 are not valid cookie dates (and the zero time means "unset").
    auto days = std::chrono::floor<std::chrono::days>(*expires);
    if (std::chrono::year_month_day(days).year() >= std::chrono::year(1601))
      b += "; Expires=" + internal::FormatHTTPDate(*expires);
  }
  // Zero and negative ages both become Max-Age=0, which makes the browser delete the cookie at
  // once. An unset age writes no attribute.
  if (max_age) {
    b += *max_age > 0 ? "; Max-Age=" + std::to_string(*max_age) : std::string("; Max-Age=0");
  }
  if (http_only) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (same_site) {
    case SameSite::Default: break;
    case SameSite::None: b += "; SameSite=None"; break;
    case SameSite::Lax: b += "; SameSite=Lax"; break;
    case SameSite::Strict: b += "; SameSite=Strict"; break;
  }
  return b;
}

// Add rather than Set, since each cookie needs its own header line.
void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

// The text is sent as given; it is neither checked nor escaped here.
void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

// A code not listed gives an empty text, and the status line then carries only the number.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The inner handler sees the path without the prefix: with /api, a request for /api/x arrives as
// /x. An empty raw_path means there is no separate escaped form, so it doesn't block the match.
Handler StripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    bool path_ok = r.path.starts_with(prefix);
    bool raw_ok = r.raw_path.empty() || r.raw_path.starts_with(prefix);
    if (!path_ok || !raw_ok) {
      NotFound(w, r);
      return;
    }
    // The old values are kept and put back after next returns, so that code around this handler
    // sees the original path again.
    std::string old_path = std::move(r.path), old_raw = std::move(r.raw_path);
    r.path = old_path.substr(prefix.size());
    r.raw_path = old_raw.empty() ? "" : old_raw.substr(prefix.size());
    next(w, r);
    r.path = std::move(old_path);
    r.raw_path = std::move(old_raw);
  };
}

}  // namespace orvex::http
