/*
 * Checks how files are served from a table built into the program, from a folder and from a single
 * path. Requests are handed straight to a handler and the answer is read from a recorder, so no
 * socket or server thread takes part and the framing on the wire is not covered here. The embedded
 * tests share one constant table, while the folder tests build a small tree for each test and
 * delete it afterwards. Between them they pin content types, validators, conditional and range
 * requests, and that paths cannot leave the served folder.
 */
#include "http/http.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvex::http {
namespace {

namespace fs = std::filesystem;

// In digits.txt each byte equals its own offset, so the expected body of a range can be read off
// the range itself: offsets 2 to 4 hold "234". Changing these contents also changes the lengths
// and bodies expected further down.
const EmbeddedFile kFiles[] = {
    {"style.css", "body{}"},
    {"js/app.js", "let a=1;"},
    {"logo.png", "\x89PNG\r\n\x1a\n...."},
    {"fonts/orbitron-bold.woff2", "wOF2"},
    {"digits.txt", "0123456789"},
};

// Runs one request through the handler on the calling thread and returns the recorder once the
// handler has returned. Request and recorder are new for every call, so no header carries over
// from one case to the next.
ResponseRecorder get(const Handler& h, std::string target, std::vector<std::pair<std::string, std::string>> hdrs = {},
                     std::string method = "GET") {
  Request r = NewRequest(method, target);
  for (auto& [k, v] : hdrs) r.headers.Set(k, v);
  ResponseRecorder w;
  h(w, r);
  return w;
}

// A folder name answers 404 with and without the closing slash, so there is neither a listing nor
// a redirect to the slash form.
TEST(FileServer, EmbeddedTypesAndFolders) {
  Handler h = StripPrefix("/static/", EmbeddedFileServer(kFiles));
  struct {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/static/style.css", 200, "text/css; charset=utf-8"},
      {"/static/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"/static/logo.png", 200, "image/png"},
      {"/static/fonts/orbitron-bold.woff2", 200, "font/woff2"},
      {"/static/", 404, "text/plain; charset=utf-8"},
      {"/static/js", 404, "text/plain; charset=utf-8"},
      {"/static/js/", 404, "text/plain; charset=utf-8"},
      {"/static/missing.css", 404, "text/plain; charset=utf-8"},
      {"/static/../style.css", 200, "text/css; charset=utf-8"},  // cleaned inside the folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = get(h, c.target);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), c.type);
  }
  auto css = get(h, "/static/style.css");
  EXPECT_EQ(css.Body(), "body{}");
  EXPECT_EQ(css.SentHeaders().Get("Content-Length"), "6");
  EXPECT_FALSE(css.SentHeaders().Has("Last-Modified"));

  // The type depends on the extension alone, in either letter case, and an extension without a
  // known type falls back to plain bytes.
  EXPECT_EQ(ContentTypeByExtension("backup.db"), "application/octet-stream");
  EXPECT_EQ(ContentTypeByExtension("latest.JSON"), "application/json");
  EXPECT_EQ(ContentTypeByExtension("icon.svg"), "image/svg+xml");
}

// Each file's tag comes from its bytes: a changed file gets another, the same bytes the same;
// the browser keeps the file but asks again every time, and a matching tag answers 304.
TEST(FileServer, EmbeddedFilesAreRevalidatedByTheirContent) {
  // The second table changes style.css but repeats the bytes of logo.png, so the two handlers must
  // disagree on the first tag and agree on the second.
  const EmbeddedFile changed[] = {{"style.css", "body{color:red}"}, {"logo.png", "\x89PNG\r\n\x1a\n...."}};
  Handler before = EmbeddedFileServer(kFiles), after = EmbeddedFileServer(changed);
  auto css = get(before, "style.css");
  const std::string tag = css.SentHeaders().Get("Etag");
  EXPECT_TRUE(tag.size() == 34 && tag.front() == '"' && tag.back() == '"') << tag;  // 128 bits in hex, quoted
  EXPECT_EQ(css.SentHeaders().Get("Cache-Control"), "no-cache");
  EXPECT_NE(get(after, "style.css").SentHeaders().Get("Etag"), tag);
  EXPECT_EQ(get(after, "logo.png").SentHeaders().Get("Etag"), get(before, "logo.png").SentHeaders().Get("Etag"));
  EXPECT_NE(get(before, "js/app.js").SentHeaders().Get("Etag"), tag);

  struct {
    const char* if_none_match;
    int status;
  } cases[] = {
      {"", 200}, {"*", 304}, {"\"0000\", W/\"x\"", 200}, {nullptr, 304}, {nullptr, 304},
  };
  int tagged = 0;
  for (const auto& c : cases) {
    // The tag is known only at run time, so nullptr rows stand for values built from it. The first
    // such row sends the tag alone; the second sends a list whose second entry is the tag with the
    // weak prefix W/, which must match too because If-None-Match compares weakly.
    std::string inm = c.if_none_match ? c.if_none_match : (tagged++ == 0 ? tag : "\"x\", W/" + tag);
    SCOPED_TRACE(inm);
    auto w = get(before, "style.css", {{"If-None-Match", inm}});
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.SentHeaders().Get("Etag"), tag);
    EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.Body(), c.status == 304 ? "" : "body{}");
  }
  // The new file is sent to a browser that still holds the old one.
  auto fresh = get(after, "style.css", {{"If-None-Match", tag}});
  EXPECT_EQ(fresh.Code(), 200);
  EXPECT_EQ(fresh.Body(), "body{color:red}");
}

// The file has 10 bytes, offsets 0 to 9. An end past the file is clipped, so 5-100 yields the five
// bytes 5 to 9. A start past the end is refused with the real size in Content-Range, while a range
// that cannot be parsed is refused without that header.
TEST(FileServer, Ranges) {
  Handler h = EmbeddedFileServer(kFiles);
  struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range\n", ""},
      {"items=1-2", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto w = get(h, "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeaders().Get("Content-Range"), c.content_range);
  }
  // Two ranges of two bytes ask for 4 of the 10 bytes, so they are honoured as separate parts,
  // unlike the 20 bytes asked for in the last case above.
  auto multi = get(h, "/digits.txt", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.Code(), 206);
  EXPECT_TRUE(multi.SentHeaders().Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.Body().find("Content-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(multi.Body().find("Content-Range: bytes 8-9/10\r\n"), std::string::npos);
  // The length has to cover the boundaries and part headers as well as the four file bytes.
  EXPECT_EQ(multi.SentHeaders().Get("Content-Length"), std::to_string(multi.Body().size()));
}

// Only the updates folder is handed to the folder server; secret.txt lies beside it, so any answer
// containing its text shows that a path has escaped.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / fmt::format("orvex-dir-test-{}", ::getpid());
    fs::create_directories(root_ / "updates" / "windows");
    write(root_ / "updates" / "windows" / "latest.json", "{\"v\":1}");
    write(root_ / "secret.txt", "secret");
    // A fixed modification time for the conditional requests.
    utimbuf t{1700000000, 1700000000};
    ::utime((root_ / "updates" / "windows" / "latest.json").c_str(), &t);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the bytes are written before
  // SetUp sets the modification time; a later write would replace that time. The parent folder
  // must exist already.
  static void write(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  fs::path root_;
};

TEST_F(DirTest, ServesInsideTheFolderOnly) {
  Handler h = StripPrefix("/updates/", DirFileServer((root_ / "updates").string()));
  auto ok = get(h, "/updates/windows/latest.json");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "{\"v\":1}");
  EXPECT_EQ(ok.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.SentHeaders().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  for (const char* t : {"/updates/", "/updates/windows/", "/updates/windows", "/updates/../secret.txt",
                        "/updates/%2E%2E/secret.txt", "/updates/windows/../../secret.txt", "/updates/nope"}) {
    SCOPED_TRACE(t);
    auto w = get(h, t);
    EXPECT_EQ(w.Code(), 404);
    // Several of these targets contain the word themselves, so this also fails if the 404 text
    // repeats the requested path.
    EXPECT_EQ(w.Body().find("secret"), std::string::npos);
  }
}

TEST_F(DirTest, ConditionalRequests) {
  Handler h = DirFileServer((root_ / "updates").string());
  const std::string target = "/windows/latest.json";
  // The file's time is 22:13:20. The same second counts as not modified, one second earlier means
  // it has changed since, and a date that cannot be read is ignored.
  struct {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT", 412},
      {"If-None-Match", "*", 304},
      {"If-Match", "\"other\"", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto w = get(h, target, {{c.header, c.value}});
    EXPECT_EQ(w.Code(), c.status);
    if (c.status == 304) {
      EXPECT_EQ(w.Body(), "");
      EXPECT_FALSE(w.SentHeaders().Has("Content-Type"));
    }
  }
  // If-Range with the current date keeps the range, an older one sends everything.
  EXPECT_EQ(get(h, target, {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}).Code(), 206);
  EXPECT_EQ(get(h, target, {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}).Code(), 200);

  // HEAD: headers with the length, no body.
  auto head = get(h, target, {}, "HEAD");
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.SentHeaders().Get("Content-Length"), "7");
  EXPECT_EQ(head.Body(), "");
}

TEST_F(DirTest, ServeFileSendsOneFile) {
  Request r = NewRequest("GET", "/admin/backup/download/x.db");
  ResponseRecorder w;
  // A .txt name would otherwise give a plain text type, so the expected value proves that a type
  // set by the caller wins. The request path plays no part in choosing the file.
  w.Header().Set("Content-Type", "application/vnd.sqlite3");
  ServeFile(w, r, (root_ / "secret.txt").string());
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "secret");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/vnd.sqlite3");  // kept

  Request missing = NewRequest("GET", "/x");
  ResponseRecorder w2;
  ServeFile(w2, missing, (root_ / "nope").string());
  EXPECT_EQ(w2.Code(), 404);
}

}  // namespace
}  // namespace orvex::http
