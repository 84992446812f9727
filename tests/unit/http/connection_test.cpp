// The connection's pieces that need no socket: header framing, chunked decoding and the
// minimum body rate.
#include "http/connection.h"

#include <gtest/gtest.h>

namespace orvex::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(ParseHeader, FramingAndRequest) {
  // A status of 0 means the header is accepted; otherwise it is the HTTP status to refuse the
  // request with.
  struct {
    const char* what;
    std::string raw;
    int status;
    bool chunked;
    std::int64_t length;
  } cases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, false, 0},
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", 0, false, 12},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, true, 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, false, 0},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", 400, false, 0},
      {"two Host", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400, false, 0},
      {"identity, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n", 400, false, 0},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false, 0},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false, 0},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400, false, 0},
      {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, false, 0},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, false, 0},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedHeader p = ParseHeader(c.raw, "192.0.2.7:1");
    EXPECT_EQ(p.framing.status, c.status) << p.framing.error;
    // For a refused header the framing and request fields are not compared, so the false and 0 in
    // those rows are just fillers.
    if (c.status != 0) continue;
    EXPECT_EQ(p.framing.chunked, c.chunked);
    EXPECT_EQ(p.framing.length, c.length);
    // A chunked body's size is unknown until it has been decoded, so the request reports -1 while
    // framing.length stays 0.
    EXPECT_EQ(p.request.content_length, c.chunked ? -1 : c.length);
    EXPECT_EQ(p.request.remote_addr, "192.0.2.7:1");
  }
  // HTTP/1.0 keeps the connection when asked to, and 1.1 gives it up on close. The path is
  // percent-decoded, the query stays raw, and version 10 stands for 1.0.
  ParsedHeader get = ParseHeader("GET /a%20b?c=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "");
  EXPECT_EQ(get.request.path, "/a b");
  EXPECT_EQ(get.request.raw_query, "c=1");
  EXPECT_EQ(get.request.version, 10);
  EXPECT_TRUE(get.keep_alive);
  EXPECT_FALSE(ParseHeader("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "").keep_alive);
}

// Decodes `body` fed in pieces of `piece` bytes; "" with `bad` set when refused.
std::string decode(std::string_view body, std::size_t piece, bool& bad, std::string* rest = nullptr) {
  ChunkedDecoder d;
  std::string out, pending;
  bad = false;
  for (std::size_t at = 0; at < body.size() && !d.Done();) {
    pending.append(body.substr(at, piece));
    at += piece;
    // Feed reports how many bytes it used up. What it leaves stays in pending and is offered again
    // in front of the next piece.
    std::size_t used = d.Feed(pending, [&](std::string_view b) {
      out.append(b);
      return true;
    });
    pending.erase(0, used);
    if (d.Bad()) {
      bad = true;
      return "";
    }
    // The rest is what Feed left of the current piece plus what was never fed. With the 69-byte
    // body below and pieces of 64, the framing ends at byte 60, so "GET " comes from pending and
    // "/next" from body. The min is needed because at can run past the end, where substr would
    // throw.
    if (d.Done() && rest != nullptr) *rest = pending + std::string(body.substr(std::min(at, body.size())));
  }
  // Input that stops before the closing chunk and its trailers counts as bad too, though the
  // decoder itself raised no complaint.
  if (!d.Done()) bad = true;
  return out;
}

TEST(ChunkedDecoder, DecodesAtEverySplitAndLeavesTheNextRequest) {
  // Chunk sizes are hexadecimal, so 10 announces 16 bytes. The extension after the semicolon and
  // the trailer must not reach the output.
  const std::string body = "3;name=value\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: 1\r\n\r\nGET /next";
  // Pieces of one byte put a split at each possible place, even between CR and LF. Pieces of 64
  // deliver the whole framing and the start of the next request at once.
  for (std::size_t piece : {1u, 2u, 5u, 64u}) {
    SCOPED_TRACE(piece);
    bool bad = false;
    std::string rest;
    EXPECT_EQ(decode(body, piece, bad, &rest), "abc0123456789abcdef");
    EXPECT_FALSE(bad);
    EXPECT_EQ(rest, "GET /next");
  }
}

TEST(ChunkedDecoder, RefusesMalformedAndOversizedFraming) {
  struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n"},
      {"not hex", "xyz\r\n"},
      {"bare LF", "3\nabc\r\n0\r\n\r\n"},
      {"data without CRLF", "3\r\nabcd\r\n0\r\n\r\n"},
      {"junk after size", "3 junk\r\nabc\r\n0\r\n\r\n"},
      {"size beyond 2^60", "1000000000000000\r\n"},
      {"extension over 4 KiB", "3;" + std::string(ChunkedDecoder::kMaxExtensionBytes, 'e') + "\r\nabc\r\n0\r\n\r\n"},
      {"trailers over 8 KiB", "0\r\n" + std::string(100, 'X') + ": " + std::string(ChunkedDecoder::kMaxTrailerBytes, 't') + "\r\n\r\n"},
      {"many small trailers over 8 KiB", [] {
         std::string s = "0\r\n";
         // Each line has 13 bytes, so together they make 13000. No single one comes near the cap,
         // so the limit has to count the trailers' sum.
         for (int i = 0; i < 1000; ++i) s += "X-T: 123456\r\n";
         return s + "\r\n";
       }()},
      {"trailer without colon", "0\r\nnocolon\r\n\r\n"},
  };
  for (const auto& c : cases) {
    bool bad = false;
    decode(c.body, 7, bad);
    EXPECT_TRUE(bad) << c.what;
  }
  bool bad = false;
  // One byte less than in the refused case above, so the two together pin the limit exactly.
  EXPECT_EQ(decode("3;" + std::string(ChunkedDecoder::kMaxExtensionBytes - 1, 'e') + "\r\nabc\r\n0\r\n\r\n", 100, bad), "abc");
  EXPECT_FALSE(bad) << "an extension just under the cap passes";
}

TEST(RateWindow, DeadlineFollowsTheBytesOfTheLastWindow) {
  using Clock = RateWindow::Clock;
  // Times are handed in and never read from a clock, so the test covers minutes without sleeping.
  const Clock::time_point t0{};
  // 1 KiB/s over 30 s: 30 KiB must arrive in any 30 s.
  {
    RateWindow r(1024, 30s, t0);
    EXPECT_EQ(r.Deadline(), t0 + 30s) << "nothing sent: due one window after the start";
  }
  {
    // A steady 2 KiB/s never falls due while it keeps coming.
    RateWindow r(1024, 30s, t0);
    // At 2048 bytes a second, 15 seconds bring the 30720 bytes a window needs. Running for 120
    // seconds, four windows, shows that the deadline keeps moving ahead.
    for (int s = 1; s <= 120; ++s) {
      r.Add(t0 + std::chrono::seconds(s), 2048);
      EXPECT_GT(r.Deadline(), t0 + std::chrono::seconds(s)) << "second " << s;
    }
  }
  {
    // A drip of 10 bytes a second falls due after the first window.
    RateWindow r(1024, 30s, t0);
    // 29 drips make 290 bytes, far below 30720, so the deadline does not move at all.
    for (int s = 1; s <= 29; ++s) r.Add(t0 + std::chrono::seconds(s), 10);
    EXPECT_EQ(r.Deadline(), t0 + 30s);
  }
  {
    // A burst carries the body for one window, then the rate is due again.
    RateWindow r(1024, 30s, t0);
    // 100 KiB is more than three windows' worth, yet the deadline moves just to 40 s + 30 s.
    // Surplus bytes are not saved up for later windows.
    r.Add(t0 + 40s, 100 * 1024);
    EXPECT_EQ(r.Deadline(), t0 + 70s);
  }
  {
    // A rate of 0 turns the check off, and the deadline becomes the latest time the clock can
    // express.
    RateWindow r(0, 30s, t0);
    EXPECT_EQ(r.Deadline(), Clock::time_point::max()) << "no minimum rate";
  }
}

}  // namespace
}  // namespace orvex::http::internal
