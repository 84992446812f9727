/*
 * Checks request routing without a network: requests are built in memory, served through a Router,
 * and the recorded status, headers and body are compared with expected values. tableRouter gives
 * each pattern a handler that writes the pattern back, so a response body names the route that won
 * and the path values it extracted. Later tests put one router behind another, expect bad or
 * clashing patterns to end the process at registration, and call StripPrefix directly. Every case
 * builds a fresh request and recorder, so cases share only the routing tables.
 */
#include "http/http.h"

#include <gtest/gtest.h>

namespace orvex::http {
namespace {

// A router whose handlers answer with their own pattern and the path values they saw.
Router tableRouter(const std::vector<std::string>& patterns) {
  Router rt;
  for (const auto& p : patterns) {
    // The pattern is captured by value because the handler runs long after the loop variable and
    // the caller's temporary vector are gone.
    rt.Handle(p, [p](ResponseWriter& w, Request& r) {
      std::string out = p;
      // Only these three wildcard names are reported; a pattern using another name would match
      // without showing its value. A name with an empty value adds nothing to the body.
      for (const char* name : {"id", "colorID", "rest"})
        if (!r.PathValue(name).empty()) out += fmt::format(" {}={}", name, r.PathValue(name));
      w.Write(out);
    });
  }
  return rt;
}

// One row of the table. For 404 and 405 the body is the complete error text.
struct Case {
  std::string method, target;
  int status;
  std::string body;   // for 200: the pattern (and values); for 301: the Location
  std::string allow;  // for 405
};

TEST(Router, PatternTable) {
  Router rt = tableRouter({
      "GET /{$}",
      "GET /dashboard",
      "GET /vehicles",
      "POST /vehicles",
      "GET /vehicles/new",
      "GET /vehicles/{id}/edit",
      "POST /vehicles/{id}",
      "POST /vehicles/{id}/delete",
      "POST /admin/models/{id}/colors/{colorID}/toggle",
      "GET /static/",
      "GET /files/{rest...}",
      "HEAD /head-only",
      "/any",
      "PUT /any",
  });
  // A GET pattern also answers HEAD, so HEAD / reaches GET /{$} and Allow lists HEAD beside GET,
  // but a HEAD pattern does not answer GET. Allow is compared as one string, so its order counts.
  // Segments are split before decoding: a%2Fb stays a single segment and arrives as id=a/b.
  std::vector<Case> cases = {
      {"GET", "/", 200, "GET /{$}", ""},
      {"HEAD", "/", 200, "GET /{$}", ""},
      {"GET", "/dashboard", 200, "GET /dashboard", ""},
      {"GET", "/vehicles/new", 200, "GET /vehicles/new", ""},  // literal beats nothing, no clash
      {"GET", "/vehicles/5/edit", 200, "GET /vehicles/{id}/edit id=5", ""},
      {"GET", "/vehicles/a%2Fb/edit", 200, "GET /vehicles/{id}/edit id=a/b", ""},
      {"POST", "/vehicles/7", 200, "POST /vehicles/{id} id=7", ""},
      {"POST", "/admin/models/3/colors/9/toggle", 200,
       "POST /admin/models/{id}/colors/{colorID}/toggle id=3 colorID=9", ""},
      {"GET", "/static/css/style.css", 200, "GET /static/", ""},
      {"GET", "/static/", 200, "GET /static/", ""},
      {"GET", "/files/a/b/c", 200, "GET /files/{rest...} rest=a/b/c", ""},
      {"HEAD", "/head-only", 200, "HEAD /head-only", ""},
      {"DELETE", "/any", 200, "/any", ""},
      {"PUT", "/any", 200, "PUT /any", ""},  // method pattern beats the method-less one
      // Not found: no pattern matches the path at all.
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"GET", "/vehicles/5", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/vehicles/5/delete", 405, "Method Not Allowed\n", "POST"},
      {"DELETE", "/vehicles", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/head-only", 405, "Method Not Allowed\n", "HEAD"},
      {"GET", "/vehicles/5/edit/x", 404, "404 page not found\n", ""},
      // A single wildcard never matches an empty trailing segment.
      {"GET", "/vehicles//edit", 301, "/vehicles/edit", ""},
      // Subtree root without its slash, and unclean paths, are redirected.
      {"GET", "/static", 301, "/static/", ""},
      {"GET", "/static?x=1", 301, "/static/?x=1", ""},
      {"GET", "/dashboard/../vehicles", 301, "/vehicles", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    rt.Serve(w, r);
    EXPECT_EQ(w.Code(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.SentHeaders().Get("Location"), c.body);
    } else {
      EXPECT_EQ(w.Body(), c.body);
    }
    if (c.status >= 404) {
      EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
    }
    // Compared for every status, so an Allow header on a 200, 301 or 404 also fails.
    EXPECT_EQ(w.SentHeaders().Get("Allow"), c.allow);
  }
}

TEST(Router, CatchAllHandsOverToASecondTable) {
  // The public table serves its own routes and passes everything else on; the inner table
  // decides 404 and 405 itself.
  Router inner = tableRouter({"GET /{$}", "POST /vehicles/{id}/delete"});
  Router outer = tableRouter({"GET /login", "POST /login", "GET /static/"});
  // The method-less "/" matches whatever the other outer patterns leave over, so a wrong method on
  // an outer route gives no 405 there. PUT /login falls through to the inner table, which has no
  // /login and answers 404, while GET /vehicles/1/delete gets its 405 from the inner POST pattern.
  outer.Handle("/", inner.AsHandler());
  struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/login", 200},   {"POST", "/login", 200},       {"GET", "/", 200},
      {"PUT", "/login", 404},   {"GET", "/vehicles/1/delete", 405}, {"GET", "/unknown", 404},
      {"POST", "/static/a.css", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    outer.Serve(w, r);
    EXPECT_EQ(w.Code(), c.status);
  }
}

// EXPECT_DEATH runs its statement in a child process and searches that process's error output for
// the given text, so dying with a different message fails too.
TEST(Router, ConflictingAndMalformedPatternsAbort) {
  // Both patterns match /a/b, but each also matches paths the other does not, such as /a/c and
  // /c/b, so neither is more specific.
  EXPECT_DEATH({ tableRouter({"GET /a/{x}", "GET /{y}/b"}); }, "conflicts");
  EXPECT_DEATH({ tableRouter({"GET /a", "GET /a"}); }, "conflicts");
  // GET / is narrower by method and wider by path than /vehicles, so GET /vehicles would have no
  // clear winner.
  EXPECT_DEATH({ tableRouter({"GET /", "/vehicles"}); }, "conflicts");
  EXPECT_DEATH({ tableRouter({"GET /a/{$}/b"}); }, "not at end");
  EXPECT_DEATH({ tableRouter({"GET /a/x{id}"}); }, "wildcard");
  EXPECT_DEATH({ tableRouter({"GET a"}); }, "missing /");
  EXPECT_DEATH({ tableRouter({"GET /{id}/{id}"}); }, "duplicate");
}

TEST(Router, StripPrefixShortensPathAndRawPath) {
  std::string seen_path, seen_raw;
  Handler h = StripPrefix("/static/", [&](ResponseWriter& w, Request& r) {
    seen_path = r.path;
    seen_raw = r.raw_path;
    w.WriteHeader(204);
  });
  {
    // The escaped slash makes the two forms differ, which shows that the prefix is cut from the
    // decoded and the raw path separately.
    Request r = NewRequest("GET", "/static/css/a%2Fb.css");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 204);
    EXPECT_EQ(seen_path, "css/a/b.css");
    EXPECT_EQ(seen_raw, "css/a%2Fb.css");
    EXPECT_EQ(r.path, "/static/css/a/b.css");  // restored for outer layers
  }
  {
    // Outside the prefix StripPrefix answers by itself; the wrapped handler would have sent 204.
    Request r = NewRequest("GET", "/other/x");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

}  // namespace
}  // namespace orvex::http
