/*
 * Checks how requests are parsed and replies written: query strings, both form encodings, body
 * limits, cookies, errors and redirects. Small helpers build a request in memory, a parse call
 * fills its form values and files, and the tests read these back through the accessors. File parts
 * stay in memory or spill to a temporary file that belongs to the request, so several tests watch
 * a scratch folder to see when such files appear and vanish. Near the end, a reader that delivers
 * the body in small pieces drives the multipart parser through awkward split points and damaged
 * input.
 */
#include "http/http.h"

#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include "unit/temp_dir.h"

namespace orvex::http {
namespace {

using SpillDir = unittest::TempDir;

TEST(Query, ParseAndEncode) {
  auto v = ParseQuery("a=1&b=x+y&a=%32&empty=&flag&c=%C3%A4");
  ASSERT_TRUE(v.has_value());
  // %32 is the digit 2, so the second pair for a adds another value after the first one.
  EXPECT_EQ(*v->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v->Get("b"), "x y");
  EXPECT_TRUE(v->Has("empty"));
  // A name without "=" counts as present with an empty value, and Encode writes it back as
  // "flag=".
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("c"), "ä");
  // Encoding sorts by name but keeps the order of values under one name.
  EXPECT_EQ(v->Encode(), "a=1&a=2&b=x+y&c=%C3%A4&empty=&flag=");

  // These are a non-hex escape, an escape cut short, and a semicolon, which is refused as a
  // separator.
  for (const char* bad : {"a=%zz", "a=%4", "a=1;b=2"}) EXPECT_FALSE(ParseQuery(bad).has_value()) << bad;

  // The request's query keeps the good pairs of a partly malformed string.
  Request r = NewRequest("GET", "/x?ok=1&bad=%zz&ok=2");
  EXPECT_EQ(*r.Query().All("ok"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(r.Query().Has("bad"));

  // A space becomes "+" in a query but %20 in a path, where "+" would stand for itself.
  EXPECT_EQ(QueryEscape("a b&c/ä"), "a+b%26c%2F%C3%A4");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

Request formPost(std::string target, std::string body, std::string ct = "application/x-www-form-urlencoded") {
  Request r = NewRequest("POST", target, std::move(body));
  r.headers.Set("Content-Type", ct);
  return r;
}

TEST(Form, BodyValuesComeBeforeQueryValues) {
  Request r = formPost("/x?csrf_token=fromquery&q=1", "csrf_token=frombody&name=A+B");
  ASSERT_TRUE(r.ParseForm().has_value());
  EXPECT_EQ(r.FormValue("csrf_token"), "frombody");
  // Form() merges both sources with the body first, so FormValue, which takes the first value,
  // cannot be overridden from the URL. PostFormValue sees the body only, which is why q is empty
  // there.
  EXPECT_EQ(*r.Form().All("csrf_token"), (std::vector<std::string>{"frombody", "fromquery"}));
  EXPECT_EQ(r.PostFormValue("q"), "");
  EXPECT_EQ(r.FormValue("q"), "1");
  EXPECT_EQ(r.PostFormValue("name"), "A B");

  // GET and other content types leave the body alone.
  Request g = NewRequest("GET", "/x?a=1", "a=2");
  g.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(g.FormValue("a"), "1");
  Request j = formPost("/x", "{\"a\":1}", "application/json");
  ASSERT_TRUE(j.ParseForm().has_value());
  EXPECT_TRUE(j.PostForm().Map().empty());
  EXPECT_EQ(j.ReadBody(100).value_or("?"), "{\"a\":1}");  // body still unread
}

TEST(Form, OversizedOrMalformedBodiesFail) {
  // The two bytes of "a=" push the body just past the limit.
  Request big = formPost("/", "a=" + std::string(kMaxFormBytes, 'x'));
  auto st = big.ParseForm();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "http: POST too large");

  Request bad = formPost("/", "a=%zz&b=1");
  EXPECT_FALSE(bad.ParseForm().has_value());
  // The error is reported, yet the well-formed pair after the broken one is still kept.
  EXPECT_EQ(bad.PostFormValue("b"), "1");
}

TEST(Body, LimitBodyFailsPastTheLimit) {
  {
    Request r = NewRequest("POST", "/", std::string(100, 'x'));
    r.content_length = -1;  // unknown length: fails once the limit is passed
    r.LimitBody(60);
    char buf[50];
    EXPECT_EQ(r.Body().Read(buf, sizeof buf).value_or(0), 50u);
    // The first read used 50 of the 60 allowed bytes. Another 50 are waiting where only 10 may
    // pass, so this read reports the error.
    auto n = r.Body().Read(buf, sizeof buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), "http: request body too large");
  }
  {
    // Exactly at the limit is fine.
    Request r = NewRequest("POST", "/", std::string(60, 'x'));
    r.LimitBody(60);
    EXPECT_EQ(r.ReadBody(1000).value_or("").size(), 60u);
  }
  {
    // A declared length over the limit fails at once, before anything is read.
    Request r = NewRequest("POST", "/", std::string(100, 'x'));
    // The length here is the body's real 100 bytes, already above 60, so even a 10-byte read
    // fails.
    r.LimitBody(60);
    char buf[10];
    EXPECT_FALSE(r.Body().Read(buf, sizeof buf).has_value());
  }
}

// Builds a body part by part; an empty filename makes a plain field instead of a file. Names go in
// unescaped, so they must not contain quotes. The line break after the content belongs to the next
// delimiter, not to the content.
std::string multipartBody(const std::string& boundary,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string b;
  for (const auto& [name, filename, content] : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) b += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + content + "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

// The boundary must be the one the body was built with; the default suits bodies built with "XyZ".
Request multipartPost(std::string target, std::string body, std::string boundary = "XyZ") {
  return formPost(std::move(target), std::move(body), "multipart/form-data; boundary=" + boundary);
}

TEST(Multipart, ValuesAndSmallFilesStayInMemory) {
  // Content that contains pieces of the delimiter must come through unchanged.
  std::string tricky = "line1\r\n--XyZx is no boundary\r\n--XyZ-\r\n--Xy";
  // Each near miss departs from the delimiter at a different point: an x after the boundary, a
  // single dash after it, and a boundary cut short right before the real delimiter.
  Request r = multipartPost("/up?csrf_token=q", multipartBody("XyZ", {{"csrf_token", "", "t1"},
                                                                      {"note", "", "ä ö"},
                                                                      {"file", "../dir/backup.db", tricky},
                                                                      {"file", "second.db", "2"}}));
  // A budget of 1 MiB is far more than these parts need, so nothing goes to disk.
  auto st = r.ParseMultipartForm(1 << 20);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.FormValue("csrf_token"), "t1");
  EXPECT_EQ(*r.Form().All("csrf_token"), (std::vector<std::string>{"t1", "q"}));
  EXPECT_EQ(r.PostFormValue("note"), "ä ö");
  const FormFile* f = r.File("file");
  ASSERT_NE(f, nullptr);
  // Folders in the name sent by the client are dropped, leaving only the last component.
  EXPECT_EQ(f->filename, "backup.db");
  // Two parts are called "file"; File returns the first.
  EXPECT_EQ(f->data, tricky);
  EXPECT_EQ(f->size, static_cast<std::int64_t>(tricky.size()));
  EXPECT_TRUE(f->temp_path.empty());
  EXPECT_EQ(r.File("missing"), nullptr);
}

TEST(Multipart, LargeFileSpillsToTempFileRemovedWithRequest) {
  std::string content(300000, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // lost, repeated or swapped block would change the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  SpillDir dir;
  std::string temp;
  {
    Request r = multipartPost("/", multipartBody("b0undary", {{"file", "big.db", content}}), "b0undary");
    // The 300000 bytes far exceed the memory budget of 1000, which forces the part into the given
    // folder.
    ASSERT_TRUE(r.ParseMultipartForm(1000, dir.Path()).has_value());
    const FormFile* f = r.File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->data.empty());
    ASSERT_FALSE(f->temp_path.empty());
    // The path is copied because f points into the request and is gone once the block ends.
    temp = f->temp_path;
    EXPECT_EQ(f->size, 300000);
    EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir.Path());
    auto out = dir.File("saved.db");
    ASSERT_TRUE(f->SaveTo(out).has_value());
    std::ifstream in(out, std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, content);
    std::filesystem::remove(out);
    // SaveTo leaves the spilled file in place; the request still owns it.
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  // Destroying the request at the end of the block deleted the file.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Multipart, FilePartOverOneMiBSpillsEvenWithMemoryLeft) {
  // With the full in-memory budget a file part of more than 1 MiB still goes to disk, byte
  // for byte; one of exactly 1 MiB stays in memory.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    // Declared before the request and so destroyed after it: the spilled file is removed while its
    // folder still exists.
    SpillDir dir;
    Request r = multipartPost("/", multipartBody("XyZ", {{"file", "x.db", content}}));
    ASSERT_TRUE(r.ParseMultipartForm(kMultipartMemory, dir.Path()).has_value());
    const FormFile* f = r.File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, static_cast<std::int64_t>(size));
    if (size == std::size_t{1} << 20) {
      EXPECT_TRUE(f->temp_path.empty());
      EXPECT_EQ(f->data, content);
      continue;
    }
    ASSERT_FALSE(f->temp_path.empty()) << size;
    EXPECT_TRUE(f->data.empty());
    std::ifstream in(f->temp_path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
  }
}

TEST(Multipart, MalformedBodiesAndLimitsFail) {
  // The closing line "--XyZ--" plus its line break is 9 bytes, so cutting 9 off this body leaves
  // the part's content without any end delimiter.
  std::string good = multipartBody("XyZ", {{"a", "", "1"}});
  struct {
    const char* what;
    std::string ct;
    std::string body;
  } cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", good},
      {"no boundary", "multipart/form-data", good},
      {"empty body", "multipart/form-data; boundary=XyZ", ""},
      {"missing end", "multipart/form-data; boundary=XyZ", good.substr(0, good.size() - 9)},
      {"other boundary", "multipart/form-data; boundary=Other", good},
      {"junk after boundary", "multipart/form-data; boundary=XyZ", "--XyZjunk\r\n\r\nx\r\n--XyZ--\r\n"},
      {"header line without colon", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--\r\n"},
      {"endless part header", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nX-A: " + std::string(100000, 'a')},
  };
  for (const auto& c : cases) {
    Request r = formPost("/", c.body, c.ct);
    EXPECT_FALSE(r.ParseMultipartForm(1 << 20).has_value()) << c.what;
  }

  // Over the body limit: fails, and no temporary file stays behind.
  SpillDir dir;
  Request r = multipartPost("/", multipartBody("XyZ", {{"file", "x.db", std::string(200000, 'x')}}));
  // With the length unknown, the limit strikes only at byte 150000, long after the part outgrew
  // the 1000-byte budget. A declared length would fail before a temporary file could exist.
  r.content_length = -1;
  r.LimitBody(150000);
  auto st = r.ParseMultipartForm(1000, dir.Path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "http: request body too large");
  // The request is still alive here, so the failed parse itself must have removed the file, not
  // the destructor.
  EXPECT_EQ(dir.Entries(), 0);
}

TEST(Cookie, StringForms) {
  using SS = Cookie::SameSite;
  auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(9) +
            std::chrono::minutes(5) + std::chrono::seconds(7);
  // The optional callback sets further attributes; without one, only name and value are filled in.
  auto cookie = [](std::string name, std::string value, std::function<void(Cookie&)> set = nullptr) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    if (set) set(c);
    return c;
  };
  struct {
    Cookie c;
    std::string want;
  } cases[] = {
      {cookie("orvex_session", "abc",
              [&](Cookie& c) {
                c.path = "/";
                c.expires = at;
                c.http_only = true;
                c.same_site = SS::Lax;
              }),
       "orvex_session=abc; Path=/; Expires=Mon, 14 Dec 2026 09:05:07 GMT; HttpOnly; SameSite=Lax"},
      {cookie("s", "",
              [](Cookie& c) {
                c.path = "/";
                // A negative age is written as Max-Age=0, which tells the browser to delete the
                // cookie at once.
                c.max_age = -1;
                c.secure = true;
                c.http_only = true;
                c.same_site = SS::Strict;
              }),
       "s=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
      {cookie("s", "v",
              [](Cookie& c) {
                // Zero is written out as well. Cookies that never set max_age get no such
                // attribute, so unset and zero are different states.
                c.max_age = 0;
                c.same_site = SS::None;
              }),
       "s=v; Max-Age=0; SameSite=None"},
      {cookie("s", "v", [](Cookie& c) { c.max_age = 3600; }), "s=v; Max-Age=3600"},
      {cookie("s", "a b;\"c", [](Cookie& c) { c.domain = ".example.com"; }),
       "s=\"a bc\"; Domain=example.com"},
      {cookie("bad name", "v"), ""},
  };
  // In the value a b;"c the semicolon and quote are dropped, and the remaining space causes
  // quoting. The leading dot of the domain goes too. A name with a space yields an empty string,
  // not a broken header.
  for (const auto& c : cases) EXPECT_EQ(c.c.String(), c.want);

  ResponseRecorder w;
  // Each call adds a header line; replacing the previous one would lose cookie a.
  SetCookie(w, cookie("a", "1"));
  SetCookie(w, cookie("b", "2"));
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Cookie, ReadFromRequest) {
  Request r = NewRequest("GET", "/");
  r.headers.Add("Cookie", "a=1; orvex_session=first; b=\"quoted\"");
  r.headers.Add("Cookie", "orvex_session=second");
  // Both Cookie headers are searched in order and the first match wins.
  EXPECT_EQ(r.CookieValue("orvex_session"), "first");
  // The surrounding quotes are not part of the value.
  EXPECT_EQ(r.CookieValue("b"), "quoted");
  EXPECT_EQ(r.CookieValue("missing"), std::nullopt);
}

TEST(Reply, ErrorRedirectAndJSON) {
  {
    ResponseRecorder w;
    // This stands for a length set for a different body. Error has to drop it, or the client would
    // wait for 99 bytes.
    w.Header().Set("Content-Length", "99");
    Error(w, "CSRF-Validierung fehlgeschlagen", 403);
    EXPECT_EQ(w.Code(), 403);
    EXPECT_EQ(w.Body(), "CSRF-Validierung fehlgeschlagen\n");
    EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  }
  struct {
    const char* method;
    const char* path;
    const char* location;
    const char* want_location;
    const char* want_body;
  } cases[] = {
      {"GET", "/vehicles/5/edit", "/login", "/login", "<a href=\"/login\">See Other</a>.\n\n"},
      {"GET", "/vehicles/5/edit", "../list?x=1&y=2", "/vehicles/list?x=1&y=2",
       "<a href=\"/vehicles/list?x=1&amp;y=2\">See Other</a>.\n\n"},
      {"GET", "/a/b", "c/", "/a/c/", "<a href=\"/a/c/\">See Other</a>.\n\n"},
      {"GET", "/a", "http://other.example/x", "http://other.example/x",
       "<a href=\"http://other.example/x\">See Other</a>.\n\n"},
      {"POST", "/a", "/admin/roles?err=ä", "/admin/roles?err=%C3%A4", ""},
  };
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, c.path);
    ResponseRecorder w;
    // Relative targets resolve against the request path: from /vehicles/5/edit, "../list" climbs
    // out of /vehicles/5/ and becomes /vehicles/list. The ampersand is escaped in the HTML link
    // but not in the header, and non-ASCII bytes are percent-encoded.
    Redirect(w, r, c.location, 303);
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.SentHeaders().Get("Location"), c.want_location);
    EXPECT_EQ(w.Body(), c.want_body);
    // Only the GET rows get the short HTML page, so the POST row must have no content type either.
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), std::string(c.method) == "GET" ? "text/html; charset=utf-8" : "");
  }
  ResponseRecorder j;
  WriteJSON(j, 201, "{}");
  EXPECT_EQ(j.Code(), 201);
  EXPECT_EQ(j.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(j.Body(), "{}");
}

}  // namespace
}  // namespace orvex::http

namespace orvex::http {
namespace {

// Hands the body out in pieces of a fixed size, so every split point of the parser's window
// is exercised.
class PieceReader : public BodyReader {
 public:
  // The piece size must be above zero, since a read of 0 bytes means the end of the body.
  PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    // The position never passes the size, so the subtraction cannot wrap; once all is read it
    // gives 0.
    std::size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

TEST(Multipart, SameResultForEveryReadSize) {
  SpillDir dir;
  // The content holds near-delimiters and ends in a line break and two dashes, directly before the
  // real delimiter. The parser has to give up a half match and start again without losing bytes.
  std::string content = "a\r\n--Bx\r\n-\r\n--";
  // Text before the first delimiter is skipped, and the last field is empty but must still appear
  // as a value.
  std::string body = "preamble\r\n" + multipartBody("B", {{"v", "", "one"}, {"f", "f.bin", content}, {"v", "", ""}});
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SCOPED_TRACE(piece);
    Request r = NewRequest("POST", "/");
    r.headers.Set("Content-Type", "multipart/form-data; boundary=B");
    r.SetBodyReader(std::make_unique<PieceReader>(body, piece));
    auto st = r.ParseMultipartForm(8, dir.Path());  // the file part also spills at tiny sizes
    // A failure is recorded without leaving the test, so the remaining piece sizes still run.
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      continue;
    }
    EXPECT_EQ(*r.PostForm().All("v"), (std::vector<std::string>{"one", ""}));
    const FormFile* f = r.File("f");
    ASSERT_NE(f, nullptr);
    std::string got = f->data;
    if (!f->temp_path.empty()) {
      std::ifstream in(f->temp_path, std::ios::binary);
      got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(got, content);
  }
}

TEST(Multipart, MutatedBodiesNeverCrashOrLeakFiles) {
  std::string base = multipartBody("B", {{"a", "", "1"}, {"f", "x.db", std::string(300, 'z')}, {"b", "", "2"}});
  SpillDir dir;
  // A fixed seed makes the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // These characters carry meaning in delimiters and part headers, so edits hit the parser's
  // decisions more often than random bytes would.
  const char alphabet[] = "-\r\n B\"=;:x";
  for (int i = 0; i < 3000; ++i) {
    std::string body = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        // The subtraction leaves out the string's terminating zero.
        case 0: body[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: body.erase(at, 1 + rng() % 8); break;
        case 2: body.resize(at); break;
      }
      // Another round would take the remainder by a size of zero.
      if (body.empty()) break;
    }
    {
      // The inner block destroys the request before the folder is counted. The 300-byte part
      // exceeds the budget of 100, so intact file parts do spill. The parse result is ignored
      // because some mutated bodies are still valid.
      Request r = NewRequest("POST", "/");
      r.headers.Set("Content-Type", "multipart/form-data; boundary=B");
      r.SetBodyReader(std::make_unique<PieceReader>(body, 1 + rng() % 50));
      (void)r.ParseMultipartForm(100, dir.Path());
    }
    ASSERT_EQ(dir.Entries(), 0) << "no spilled part outlives its request";
  }
}

}  // namespace
}  // namespace orvex::http
