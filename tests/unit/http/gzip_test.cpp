// GzipWriter over a recorder: which requests and answers are compressed, and that what comes
// out is one gzip stream of exactly the bytes written, however they were cut and flushed.
#include "http/http.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gunzip.h"

namespace orvex::http {
namespace {

Request requestWith(std::string method, std::string accept) {
  Request r;
  r.method = std::move(method);
  if (!accept.empty()) r.headers.Set("Accept-Encoding", accept);
  return r;
}

// A page-like body: repetitive markup with every byte value in it.
std::string bodyOf(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += "<tr class=\"vehicle-row\" data-id=\"" + std::to_string(i) + "\"><td>";
    s += static_cast<char>(i % 256);
    s += "</td></tr>\n";
  }
  s.resize(n);
  return s;
}

TEST(GzipWriter, AcceptEncodingValues) {
  struct Case {
    std::string_view header;
    bool accepted;
  } cases[] = {
      {"gzip", true},          {"GZIP", true},          {"deflate, gzip", true},
      {"br;q=1.0, gzip;q=0.5", true}, {"x-gzip", true}, {" gzip ; q=1 ", true},
      {"", false},             {"identity", false},     {"gzip;q=0", false},
      {"gzip;q=0.0", false},   {"gzip;q=nope", false},  {"gzipx", false},
      {"br, deflate", false},  {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GzipWriter::Accepts(c.header), c.accepted) << c.header;
}

TEST(GzipWriter, LongBodyInPiecesAndFlushesIsOneStreamOfTheSameBytes) {
  const std::string body = bodyOf(300 * 1024);
  ResponseRecorder rec;
  {
    Request r = requestWith("GET", "gzip");
    GzipWriter w(rec, r);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    // Cut at odd places, flushed now and then, one large owned piece at the end.
    std::size_t at = 0;
    for (std::size_t piece : {1u, 7u, 4095u, 70000u, 3u}) {
      EXPECT_TRUE(w.Write(std::string_view(body).substr(at, piece)));
      at += piece;
      w.Flush();
    }
    EXPECT_TRUE(w.WriteOwned(body.substr(at)));
  }
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.SentHeaders().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(rec.SentHeaders().Get("Content-Length"), "");  // the plain length no longer holds
  EXPECT_EQ(rec.SentHeaders().Get("Vary"), "Accept-Encoding");
  EXPECT_LT(rec.Body().size(), body.size() / 4);
  bool ok = false;
  EXPECT_EQ(orvex::testing::Gunzip(rec.Body(), ok), body);
  EXPECT_TRUE(ok);
}

TEST(GzipWriter, SentAsItIs) {
  const std::string long_body = bodyOf(64 * 1024);
  struct Case {
    const char* what;
    std::string method, accept;
    int status;
    std::string body;
    std::string encoding_before;  // an encoding the handler named itself
  } cases[] = {
      {"not accepted", "GET", "", 200, long_body, ""},
      {"refused", "GET", "gzip;q=0", 200, long_body, ""},
      {"short", "GET", "gzip", 200, bodyOf(GzipWriter::kGzipMinBytes - 1), ""},
      {"not 200", "GET", "gzip", 500, long_body, ""},
      {"HEAD", "HEAD", "gzip", 200, long_body, ""},
      {"already encoded", "GET", "gzip", 200, long_body, "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseRecorder rec;
    {
      Request r = requestWith(c.method, c.accept);
      GzipWriter w(rec, r);
      if (!c.encoding_before.empty()) w.Header().Set("Content-Encoding", c.encoding_before);
      w.WriteHeader(c.status);
      EXPECT_TRUE(w.Write(c.body));
      w.Finish();
      EXPECT_FALSE(w.Write("x"));  // the body has ended
    }
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.SentHeaders().Get("Content-Encoding"), c.encoding_before);
    EXPECT_EQ(rec.Body(), c.body);
  }
}

TEST(GzipWriter, AbortBeforeTheChoiceLetsAnErrorReplyThrough) {
  ResponseRecorder rec;
  {
    Request r = requestWith("GET", "gzip");
    GzipWriter w(rec, r);
    w.WriteHeader(200);
    EXPECT_TRUE(w.Write("<p>angefangen"));
    EXPECT_TRUE(w.Abort());
    Error(w, "Render-Fehler: kaputt", 500);
  }
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.Body(), "Render-Fehler: kaputt\n");
  EXPECT_EQ(rec.SentHeaders().Get("Content-Encoding"), "");
}

}  // namespace
}  // namespace orvex::http
