// The pattern router. Patterns are "[METHOD ]/path" with literal segments, "{name}" for one
// segment, "{name...}" for the rest of the path, "{$}" for the end of a path ending in "/",
// and a trailing "/" for everything below. Of all patterns that match a request, the most
// specific one (the one matching a strict subset of the others' requests) serves it;
// registering two patterns that overlap without one being more specific is refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <set>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

// Parses route patterns, keeps them in one list and picks a handler for each request. Handle
// compares a new pattern with those already stored and aborts the process on a conflict, so of two
// stored patterns that match one request, one is more specific. Serving relies on that: it cleans
// the path, cuts it into decoded segments and scans the list for the best match, then redirects,
// answers 405 or 404, or stores the wildcard values and calls the handler. A router and the
// handlers from AsHandler share the list without a lock, so Handle calls belong before the first
// request.
struct Segment {
  std::string s;  // literal text, wildcard name, or "/" for {$}
  // Also set when `multi` is, which is why compareSegments has to test `multi` first.
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;

  bool lastMulti() const { return !segments.empty() && segments.back().multi; }
};

// How the request set of a first pattern relates to that of a second; Overlaps means they share
// requests but each also has some of its own.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts (method and path, or two segments). One disjoint
// part makes the whole disjoint, and opposite directions overlap: "/{x}/b" against "/a/{y}" gives
// MoreGeneral, then MoreSpecific, and both match "/a/b" with neither containing the other.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

// Has to agree with methodMatches: a GET pattern also takes HEAD requests, so it is more general
// than a HEAD pattern.
Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::Equivalent;
  if (s1.multi) return Rel::MoreGeneral;
  if (s2.multi) return Rel::MoreSpecific;
  if (s1.wild && s2.wild) return Rel::Equivalent;
  // "{name}" does not match the empty end after a trailing slash, which is all that "{$}" matches,
  // so the two share no request.
  if (s1.wild) return s2.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;
  if (s2.wild) return s1.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return s1.s == s2.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a trailing multi wildcard a pattern matches one fixed number of segments, so different
  // lengths can't meet.
  if (p1.segments.size() != p2.segments.size() && !p1.lastMulti() && !p2.lastMulti())
    return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  std::size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i) {
    rel = combine(rel, compareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == p1.segments.size() && i == p2.segments.size()) return rel;
  // The shorter pattern's multi wildcard covers the other's surplus segments: "/a/" against
  // "/a/b/c" is MoreGeneral. If the shorter one has no multi, as with "/a" against "/a/", no
  // request fits both.
  if (p1.segments.size() < p2.segments.size() && p1.lastMulti()) return combine(rel, Rel::MoreGeneral);
  if (p2.segments.size() < p1.segments.size() && p2.lastMulti()) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compare(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::Disjoint) return m;
  // Method and path can pull in opposite directions: "GET /" has the narrower method but the wider
  // path than "/foo", so they overlap and Handle refuses the pair.
  return combine(m, comparePaths(p1, p2));
}

// Never returns, so parsePattern may use a value right after its check. The views need not end in
// a zero byte, hence the explicit lengths.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http: parsing %.*s: %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

bool validWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    // std::isalpha is undefined for negative values, so the byte is made unsigned first. Bytes
    // from 0x80 up pass, which admits UTF-8 names.
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (!(std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

Pattern parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  // The first blank ends the method, so a blank in a path must be written escaped: "/a b" would
  // read as method "/a" and be refused for its slash.
  std::size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = internal::TrimOWS(rest.substr(sp));
    for (unsigned char c : p.method)
      if (!(c > 0x20 && c < 0x7f) || std::strchr("()<>@,;:\\\"/[]?={}", c)) badPattern(text, "bad method");
  }
  if (rest.empty() || rest.front() != '/') badPattern(text, "host/path missing /");
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    if (rest.empty()) {
      // A trailing "/" becomes a multi wildcard without a name; matchPath records no value for an
      // empty name.
      p.segments.push_back({"", true, true});
      break;
    }
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are decoded because request segments are compared in decoded form too.
      auto lit = internal::Unescape(seg, false);
      if (!lit) badPattern(text, "bad escape");
      p.segments.push_back({*lit, false, false});
      continue;
    }
    if (brace != 0) badPattern(text, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') badPattern(text, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) badPattern(text, "{$} not at end");
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) badPattern(text, "{...} wildcard not at end");
    if (!validWildcardName(name)) badPattern(text, "bad wildcard name");
    if (seen.contains(name)) badPattern(text, "duplicate wildcard name");
    seen.emplace(name);
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

// The segments of a clean escaped path, decoded; a trailing "/" is the element {"", true}.
struct PathSeg {
  std::string s;
  bool slash = false;
};

// Cuts at slashes before decoding, so "/a%2Fb" stays one segment "a/b". "/tree/" gives "tree" and
// the slash element, "/tree" only "tree". A bad escape yields nothing.
std::optional<std::vector<PathSeg>> splitPath(std::string_view escaped) {
  std::vector<PathSeg> out;
  std::string_view rest = escaped;
  while (!rest.empty()) {
    if (rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) {
      out.push_back({"", true});
      break;
    }
    std::size_t slash = rest.find('/');
    auto dec = internal::Unescape(rest.substr(0, slash), false);
    if (!dec) return std::nullopt;
    out.push_back({std::move(*dec), false});
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return out;
}

bool segMatches(const Segment& ps, const PathSeg& s) {
  if (ps.wild) return !s.slash;
  if (ps.s == "/") return s.slash;
  return !s.slash && ps.s == s.s;
}

// Matches the path part of `p`; fills the wildcard values.
bool matchPath(const Pattern& p, const std::vector<PathSeg>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  const auto& ps = p.segments;
  std::size_t fixed = p.lastMulti() ? ps.size() - 1 : ps.size();
  // A multi wildcard needs at least one element of its own: "/tree/" has two segments, so it
  // matches "/tree/" and "/tree/a" but not "/tree".
  if (p.lastMulti() ? segs.size() < ps.size() : segs.size() != ps.size()) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    if (!segMatches(ps[i], segs[i])) return false;
    if (values && ps[i].wild) values->emplace_back(ps[i].s, segs[i].s);
  }
  // Joins what is left with slashes: "/files/{p...}" on "/files/a/b/" gives p = "a/b/", as the
  // slash element adds an empty last part.
  if (p.lastMulti() && values && !ps.back().s.empty()) {
    std::string rest;
    for (std::size_t i = fixed; i < segs.size(); ++i) {
      if (i > fixed) rest += '/';
      rest += segs[i].s;
    }
    values->emplace_back(ps.back().s, rest);
  }
  return true;
}

bool methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// A match is exact when a trailing multi wildcard matched nothing.
bool exactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->lastMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // Counts slashes in the escaped path: "/tree/" has two, like the pattern's two segments, while
  // "/tree/a/" has three and so is not exact.
  return p->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  std::vector<Pattern> patterns;

  const Pattern* match(std::string_view method, const std::vector<PathSeg>& segs) const {
    const Pattern* best = nullptr;
    for (const auto& p : patterns) {
      if (!methodMatches(p, method) || !matchPath(p, segs, nullptr)) continue;
      // Matching patterns can't be disjoint, and Handle refused overlaps, so the result does not
      // depend on registration order. The pointer goes into `patterns` and holds only until the
      // next Handle.
      if (best == nullptr || compare(p, *best) == Rel::MoreSpecific) best = &p;
    }
    return best;
  }

  const Pattern* matchEscaped(std::string_view method, std::string_view escaped) const {
    auto segs = splitPath(escaped);
    if (!segs) return nullptr;
    return match(method, *segs);
  }

  void serve(ResponseWriter& w, Request& r) const;
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
// Moving leaves the source without an Impl, so it may then only be assigned to or destroyed.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Handle(std::string_view pattern, Handler handler) {
  if (!handler) badPattern(pattern, "nil handler");
  Pattern p = parsePattern(pattern);
  for (const auto& other : impl_->patterns) {
    Rel rel = compare(p, other);
    // Disjoint patterns and those where one is more specific may coexist; the others would leave
    // the choice open.
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) {
      std::fprintf(stderr, "http: pattern %s conflicts with pattern %s\n", p.text.c_str(),
                   other.text.c_str());
      std::abort();
    }
  }
  p.handler = std::move(handler);
  impl_->patterns.push_back(std::move(p));
}

void Router::Serve(ResponseWriter& w, Request& r) const { impl_->serve(w, r); }

void Router::Impl::serve(ResponseWriter& w, Request& r) const {
  const Impl& impl = *this;
  std::string escaped = r.raw_path.empty() ? internal::EscapePath(r.path) : r.raw_path;
  std::string path = internal::CleanRequestPath(escaped);
  std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;

  // A path with a bad escape finds no pattern here and none below, so it ends as 404.
  const Pattern* n = impl.matchEscaped(r.method, path);
  // "/tree" with only "/tree/" registered: send the client to the folder.
  if (!exactMatch(n, path) && !path.ends_with('/')) {
    std::string with_slash = path + "/";
    const Pattern* n2 = impl.matchEscaped(r.method, with_slash);
    // Asks for an exact match, so a catch-all "/" does not cause a redirect: for "/foo/" it has
    // one segment against two slashes.
    if (exactMatch(n2, with_slash)) {
      Redirect(w, r, with_slash + query, 301);
      return;
    }
  }
  // Comes before the 404 and 405 answers, so an unclean path is redirected even if no pattern
  // matches it.
  if (path != escaped) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (n == nullptr) {
    auto segs = splitPath(path);
    std::set<std::string> allowed;
    if (segs) {
      for (const auto& p : impl.patterns) {
        // Patterns without a method can't match here, or `n` would be set. With GET and POST
        // registered, a DELETE gets "GET, HEAD, POST", sorted and free of duplicates by the set.
        if (!p.method.empty() && matchPath(p, *segs, nullptr)) {
          allowed.insert(p.method);
          if (p.method == "GET") allowed.insert("HEAD");
        }
      }
    }
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      Error(w, "Method Not Allowed", 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  // Values are collected only for the winner, since matchPath may have added some before it fails
  // on a later segment.
  if (auto segs = splitPath(path)) matchPath(*n, *segs, &values);
  for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
  n->handler(w, r);
}

Handler Router::AsHandler() const {
  // The handler shares ownership of the Impl, so it keeps working after the Router is gone.
  return [impl = impl_](ResponseWriter& w, Request& r) { impl->serve(w, r); };
}

}  // namespace orvex::http
