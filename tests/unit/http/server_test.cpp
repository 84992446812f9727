/*
 * Runs the real server on a loopback port and talks to it through raw sockets, so that requests
 * can be malformed, cut short or pipelined and answers compared byte for byte. Each test starts
 * its own server on a thread that runs Serve; handlers run on the server's side and report back
 * through atomics and promises, while the test thread plays the client. The tests cover framing
 * and connection reuse, streaming, refusal of bad requests, timeouts, shutdown, uploads and body
 * limits. Several depend on order: a stop begins only once a handler is known to be running, and a
 * handler held in a loop must be released on every way out.
 */
#include "http/http.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/log.h"
#include "loopback.h"
#include "unit/temp_dir.h"

namespace orvex::http {
namespace {

using testing::Client;
using testing::TestServer;
using namespace std::chrono_literals;

// Answers with method, path and body separated by single spaces, so a request without a body
// leaves a space at the end: "GET /a " is 7 bytes. A body that could not be read shows up as text
// starting with ERR: instead of passing as empty.
Handler echoHandler() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " " + (body ? *body : "ERR:" + body.error().Message()));
  };
}

TEST(Server, KeepAliveServesTwoRequestsOnOneConnection) {
  TestServer s(echoHandler());
  Client c(s.Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r1 = c.ReadResponse();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_NE(r1.find("Content-Length: 7\r\n"), std::string::npos) << r1;
  EXPECT_TRUE(r1.ends_with("\r\n\r\nGET /a ")) << r1;
  c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string r2 = c.ReadResponse();
  EXPECT_TRUE(r2.ends_with("POST /b hello")) << r2;
  // Chunked request body.
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("POST /c abcde"));
}

}  // namespace
}  // namespace orvex::http

namespace orvex::http {
namespace {

// The handler prints the request's version as a number, 10 or 11, so the body is 8 bytes long
// either way. The status line says HTTP/1.1 even to a 1.0 client.
TEST(Server, Http10AndHeadAndConnectionClose) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("hello " + std::to_string(r.version));
  });
  {
    // HTTP/1.0 without keep-alive: answered, then closed.
    Client c(s.Port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    EXPECT_NE(all.find("Content-Length: 8\r\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("hello 10")) << all;
  }
  {
    // HTTP/1.0 with keep-alive stays open for a second request.
    Client c(s.Port());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r1 = c.ReadResponse();
    EXPECT_NE(r1.find("Connection: keep-alive\r\n"), std::string::npos) << r1;
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().ends_with("hello 10"));
  }
  {
    // HEAD: the GET's headers, Content-Length included, and no body bytes.
    Client c(s.Port());
    c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The header announces 8 bytes that never follow. Without the flag the client would wait for
    // them until its timeout.
    std::string head = c.ReadResponse(/*no_body=*/true);
    EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string rest = c.ReadAll();
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;  // nothing left over from HEAD
    EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("hello 11"));
  }
}

// 1000 rows of 1000 bytes make 1,000,000 bytes. The handler declares no length and writes more
// than the server holds back, so the header has to leave before the total is known.
TEST(Server, LargeResponsesAreStreamed) {
  const std::string row(1000, 'r');
  TestServer s([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    // A failed write means the answer can no longer be delivered, so the handler stops producing
    // rows.
    for (int i = 0; i < 1000; ++i)
      if (!w.Write(row)) return;
  });
  {
    Client c(s.Port());
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string resp = c.ReadResponse();
    std::size_t hend = resp.find("\r\n\r\n");
    ASSERT_NE(hend, std::string::npos);
    std::string head = resp.substr(0, hend);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // Decode the chunks.
    std::string body;
    std::size_t pos = hend + 4;
    // Each round reads a hexadecimal size line, then that many bytes and their closing line break;
    // size 0 ends the body. For "3\r\nabc\r\n" at position 0 the line ends at 1, the data starts
    // at 3 and the next size line is at 8.
    for (;;) {
      std::size_t eol = resp.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos);
      std::size_t n = std::stoul(resp.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      body += resp.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    EXPECT_EQ(body.size(), 1000000u);
    EXPECT_EQ(body.find_first_not_of('r'), std::string::npos);
    // The connection stays usable after the last chunk.
    c.Send("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // For HEAD the body is counted rather than sent, so the total can be stated even though the
    // GET had to use chunks.
    EXPECT_NE(c.ReadResponse(true).find("Content-Length: 1000000\r\n"), std::string::npos);
  }
  {
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    Client c(s.Port());
    c.Send("GET /big HTTP/1.0\r\n\r\n");
    std::string all = c.ReadAll();
    std::size_t hend = all.find("\r\n\r\n");
    EXPECT_EQ(all.size() - hend - 4, 1000000u);
    EXPECT_EQ(all.find("chunked"), std::string::npos);
  }
}

// A handler that gives up mid-stream must not produce a body that looks complete: before
// anything left it may still answer with an error, afterwards the transfer is cut.
TEST(Server, AbortedResponseIsReplacedOrCut) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    w.WriteHeader(200);
    // 10 bytes are still held back when Abort is called, so it returns true and the error replaces
    // the answer. 200000 bytes have already started the stream, so it returns false and no error
    // text may be appended.
    w.Write(std::string(r.path == "/late" ? 200000 : 10, 'x'));
    if (w.Abort()) Error(w, "Lesefehler", 500);
  });
  {
    Client c(s.Port());
    c.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 500 ")) << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\nLesefehler\n")) << resp;
    // The error must not go out under the content type that the handler set for the answer it gave
    // up.
    EXPECT_EQ(resp.find("text/csv"), std::string::npos) << resp;
  }
  {
    Client c(s.Port());
    c.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 ")) << all.substr(0, 200);
    EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_FALSE(all.ends_with("0\r\n\r\n")) << "the last chunk must be missing";
    EXPECT_EQ(all.find("Lesefehler"), std::string::npos);
  }
}

TEST(Server, MalformedFramingGetsOne400AndClose) {
  // Counts handler runs. It has to stay 0 through all the cases, including those whose header is
  // fine and whose fault lies in the chunked body, because the body is read before the handler is
  // called.
  std::atomic<int> served{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    ++served;
    w.Write("ok");
  });
  struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"encoding not ending in chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
      {"repeated length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "400"},
      {"malformed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", "400"},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", "400"},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\nX-B: 2\r\n\r\n", "400"},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"garbage", "HELLO\r\n\r\n", "400"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"obs-fold continuation line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", "400"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"identity before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunk extension over 4 KiB", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;e=" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "400"},
      {"trailer over 8 KiB", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n", "400"},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "400"},
      {"chunk without its CRLF", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(s.Port());
    // A second request behind the bad one must not be answered.
    cl.Send(c.request + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = cl.ReadAll();
    EXPECT_TRUE(all.starts_with(std::string("HTTP/1.1 ") + c.status)) << all;
    // The search starts at 1 to skip the status line at position 0; any further match would be an
    // answer to the second request, whose start cannot be trusted once the framing before it is
    // broken.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    // These answers come from the server itself, not from a handler, and must carry the header all
    // the same.
    EXPECT_NE(all.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << all;
  }
  EXPECT_EQ(served.load(), 0);
  // The server still serves well-formed requests.
  Client ok(s.Port());
  // Run after the bad cases on a new connection, so a fault in one connection is shown not to
  // affect the next.
  ok.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.ReadResponse().ends_with("ok"));
}

TEST(Server, PipelinedRequestsAnswerInOrder) {
  TestServer s(echoHandler());
  Client c(s.Port());
  // Three requests in one send, the middle one with a chunked body that carries an extension
  // and a trailer within their limits.
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n0\r\nX-T: 1\r\n\r\n"
         "POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\ncd");
  // One read may bring in several answers. The client keeps the surplus and starts the next
  // ReadResponse with it, so three calls give the three answers in the order they were sent. The
  // chunk extension and the trailer must not appear in the second body.
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /1 "));
  EXPECT_TRUE(c.ReadResponse().ends_with("POST /2 ab"));
  EXPECT_TRUE(c.ReadResponse().ends_with("POST /3 cd"));
}

TEST(Server, SlowHeaderIsDroppedWhileOthersAreServed) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(300);
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  // Taken before the slow client connects: its deadline cannot start any earlier.
  auto start = std::chrono::steady_clock::now();
  Client slow(s.Port());
  // The header stops in the middle of a field name, so this connection stays in the header phase
  // until the 300 ms limit runs out.
  slow.Send("GET / HTTP/1.1\r\nHo");
  Client fast(s.Port());
  fast.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fast.ReadResponse().ends_with("ok"));
  EXPECT_TRUE(slow.ClosedByPeer());
  // The lower bound shows that the connection was dropped by the timeout and not at once; it sits
  // 50 ms under the limit to allow for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(Server, ShutdownLetsARunningRequestFinish) {
  // Set from inside the handler, so the stop cannot begin before the request is running. A promise
  // can be set only once, so this server must receive exactly one request that reaches the
  // handler.
  std::promise<void> started;
  TestServer s([&](ResponseWriter& w, Request&) {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Write("finished");
  });
  Client running(s.Port());
  running.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  // Stop blocks until Serve has returned, so it runs on its own thread while this one reads the
  // answer.
  std::thread stopper([&] { s.Stop(std::chrono::milliseconds(3000)); });
  std::string resp = running.ReadAll();
  stopper.join();
  EXPECT_TRUE(resp.ends_with("finished")) << resp;
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  // The bound is below the 3000 ms grace, which shows that the stop ends with the last request
  // instead of waiting out the full period.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // Serve's result is written by the server thread. Stop has joined that thread and the stopper
  // has been joined too, so the value is complete here.
  EXPECT_TRUE(s.ServeStatus().has_value());
  // No new connections after the stop.
  Client late(s.Port());
  // A connection attempt after the stop may fail at connect, at send or by bringing no bytes back.
  // Each of these passes; only an actual answer is a failure.
  EXPECT_FALSE(late.Connected() && late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               !late.ReadAll(std::chrono::milliseconds(500)).empty());
}

TEST(Server, ShutdownClosesIdleConnectionsAndEndsAfterGrace) {
  std::atomic<bool> release{false};
  std::promise<void> hanging;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hang") {
      hanging.set_value();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.Write("ok");
  });
  Client idle(s.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("ok"));
  Client hung(s.Port());
  hung.Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only a request inside its handler holds the stop for the grace period; one still unread
  // is closed at once like any idle connection.
  if (hanging.get_future().wait_for(10s) != std::future_status::ready) {
    // The request may still reach its handler later, which would then loop without end unless the
    // flag is set before leaving.
    release = true;
    FAIL() << "/hang never reached its handler";
  }
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { s.Stop(std::chrono::milliseconds(200)); });
  // Checked while the stopper is still in its grace period or just after, so the idle connection
  // must close without a further request from the client.
  EXPECT_TRUE(idle.ClosedByPeer());
  stopper.join();
  auto took = std::chrono::steady_clock::now() - t0;
  // The stop must take about the 200 ms of grace, because /hang is still looping, and must then
  // end although that handler has not returned.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  release = true;
}

// The end of a stop leaves nothing pending on the I/O threads, whatever state the
// connections are in: each one is closed and its coroutine has ended when Serve returns
// (on Windows, the io_context's destruction would otherwise wait for them forever). A
// handler still running then learns at its next write that its connection is gone.
TEST(Server, StopEndsEveryConnectionBeforeServeReturns) {
  // The writer can be called from server threads while the test goes on, so the collected text is
  // guarded.
  std::mutex log_mu;
  std::string log;
  SetLogWriter([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    log.append(l);
  });
  std::atomic<bool> release{false};
  std::promise<void> hanging;
  std::promise<bool> write_after_stop;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hang") {
      hanging.set_value();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Runs only after the stop is over. The result travels back through the promise, which lets
      // the test check that a write to a closed connection reports false instead of blocking.
      write_after_stop.set_value(w.Write(std::string(1 << 20, 'y')));
      return;
    }
    if (r.path == "/big") {
      // Up to 64 pieces of 256 KiB make 16 MiB, far more than the client's small receive buffer
      // takes, so the handler is stuck in a write when the stop comes.
      std::string piece(256 * 1024, 'x');
      for (int i = 0; i < 64 && w.Write(piece); ++i) {
      }
      return;
    }
    w.Write("ok");
  });
  // From here on six connections are brought into different states: idle after an answer,
  // connected but silent, half a header, half a body, an answer nobody reads, and a handler that
  // does not return.
  Client idle(s.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("ok"));
  Client silent(s.Port());
  Client half_header(s.Port());
  half_header.Send("GET / HTTP/1.1\r\nHo");
  Client half_body(s.Port());
  half_body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  Client stalled(s.Port(), 4096);  // reads nothing of a large answer
  stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  Client hung(s.Port());
  hung.Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  if (hanging.get_future().wait_for(10s) != std::future_status::ready) {
    release = true;
    FAIL() << "/hang never reached its handler";
  }
  auto t0 = std::chrono::steady_clock::now();
  s.Stop(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  release = true;
  auto late = write_after_stop.get_future();
  // The bounded wait turns a write that hangs into a test failure; calling get directly would
  // block for good.
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  for (Client* c : {&idle, &silent, &half_header, &half_body, &hung}) EXPECT_TRUE(c->ClosedByPeer());
  // The writer refers to the local text and mutex, so it is taken out before they go. It also has
  // to come before the lock below, since a log line written while that lock is held would wait for
  // it.
  SetLogWriter(nullptr);
  std::lock_guard lock(log_mu);
  EXPECT_EQ(log.find("nicht beendet"), std::string::npos) << log;
}

TEST(Server, ListenOnBusyPortFails) {
  TestServer s([](ResponseWriter&, Request&) {});
  // The first server asked for port 0 and was given a free one, so the real number has to be
  // fetched to provoke the clash.
  std::string addr = "127.0.0.1:" + std::to_string(s.Port());
  ServerOptions opts;
  opts.addr = addr;
  Server second(opts, [](ResponseWriter&, Request&) {});
  auto st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr + ": bind: address already in use");

  ServerOptions bad;
  // An address without a colon has no separate host and port, and must be refused by Listen.
  bad.addr = "8080";
  EXPECT_FALSE(Server(bad, [](ResponseWriter&, Request&) {}).Listen().has_value());
}

}  // namespace
}  // namespace orvex::http

namespace orvex::http {
namespace {

// Reads the highest resident memory this process has reached, in KiB, or -1 if the line is absent.
// The number skips the 6 characters of the label. As a peak it never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Like the CSRF guard: parse (the server received the body already), answer 400 on failure.
Handler uploadHandler() {
  return [](ResponseWriter& w, Request& r) {
    if (!r.ParseMultipartForm(kMultipartMemory)) {
      Error(w, "Ungültige Anfrage", 400);
      return;
    }
    const FormFile* f = r.File("file");
    // The reply tells the test where the part ended up: a part with a temporary path reports
    // "disk", one held in memory reports "memory". A missing file gives size -1.
    w.Write(fmt::format("{} {} {}", r.FormValue("csrf_token"), f ? f->size : -1,
                        f && !f->temp_path.empty() ? "disk" : "memory"));
  };
}

using OwnDir = unittest::TempDir;

// Sends a multipart upload of `size` bytes in the "file" field; the body is generated on the
// fly. `chunked` leaves the length unknown.
void sendUpload(Client& c, std::int64_t size, bool chunked) {
  std::string head = "--B\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\ntok\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.db\"\r\n\r\n";
  std::string tail = "\r\n--B--\r\n";
  // The declared length must include the part headers and the closing boundary, not just the file
  // bytes, or the server would stop reading before the form is complete.
  std::int64_t total = static_cast<std::int64_t>(head.size() + tail.size()) + size;
  std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n";
  req += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : fmt::format("Content-Length: {}\r\n\r\n", total);
  // With chunks, each call becomes one chunk, its size in hexadecimal first. It must not be given
  // empty data, since a chunk of size 0 would end the body early.
  auto piece = [&](std::string_view data) {
    if (!chunked) return c.Send(data);
    return c.Send(fmt::format("{:x}\r\n", data.size())) && c.Send(data) && c.Send("\r\n");
  };
  // A failed send means the server has closed the connection, which is expected for uploads over
  // the limit, so the function just returns and leaves the judgement to the answer.
  if (!c.Send(req) || !piece(head)) return;
  // One 1 MiB block is sent again and again. Client and server share a process, so building the
  // whole upload in memory would spoil the peak memory measurement.
  const std::string block(1 << 20, 'x');
  for (std::int64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
    if (!piece(std::string_view(block).substr(0, n))) return;
    left -= static_cast<std::int64_t>(n);
  }
  if (piece(tail) && chunked) c.Send("0\r\n\r\n");
}

TEST(Server, LargeUploadStreamsToDiskWithBoundedMemory) {
  OwnDir spill;
  ServerOptions opts;
  opts.body_limits.multipart_memory = 32 * 1024;
  opts.upload_dir = spill.Path();
  std::atomic<int> spilled{-1};
  Handler h = uploadHandler();
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        h(w, r);
        // Counted before the handler returns, while the request still owns its temporary file. The
        // short reply is held back until then, so the count is set by the time the client has the
        // answer.
        spilled = spill.Entries();
      },
      opts);
  const std::int64_t size = 100LL << 20;
  long before = peakRSSKiB();
  Client c(s.Port());
  // The server takes the whole body before it answers, so the upload ends first; the answer's
  // bounded wait starts then, however slowly the disk took the 100 MiB.
  sendUpload(c, size, /*chunked=*/true);
  std::string resp = c.ReadResponse();
  EXPECT_TRUE(resp.ends_with(fmt::format("tok {} disk", size))) << resp.substr(0, 300);
  long grown_mib = (peakRSSKiB() - before) / 1024;
  // 100 MiB pass through, so growth under 40 MiB is possible only if the body is never held whole.
  EXPECT_LT(grown_mib, 40) << "peak memory grew by " << grown_mib << " MiB";
  EXPECT_EQ(spilled.load(), 1) << "the part lives in the server's upload folder";
  // The spilled part goes with its request.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (spill.Entries() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The answer can arrive before the server has destroyed the request, hence the polling for up to
  // 5 seconds before this check.
  EXPECT_EQ(spill.Entries(), 0);
}

TEST(Server, UploadOverTheLimitFailsEarly) {
  OwnDir spill;
  ServerOptions opts;
  opts.body_limits.multipart = 1 << 20;
  opts.upload_dir = spill.Path();
  TestServer s(uploadHandler(), opts);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Client c(s.Port());
    // The server gives up after about 1 MiB of 64, so a send may block or fail halfway. Sending on
    // a second thread lets this one read the answer meanwhile; sending uses only the descriptor,
    // while the buffered input belongs to the reader.
    std::thread sender([&] { sendUpload(c, 64LL << 20, chunked); });
    auto t0 = std::chrono::steady_clock::now();
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 Bad Request\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("Ungültige Anfrage\n")) << resp;
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // The sender uses the client and the loop variable by reference, so it has to end before this
    // round does.
    sender.join();
  }
}

// The body arrives before the handler runs, so "100 Continue" goes out when the server starts
// reading it, unless the declared length is over the limit: then the client is answered
// without sending the body at all.
// A declared length over the route's limit is refused before a byte of the body arrives; other
// routes keep the limit of their body's type.
TEST(Server, BodyOverTheRouteLimitIsRefusedUnread) {
  ServerOptions opts;
  // Returning -1 leaves the limit to the type of the body. For /login the limit is 1024, so the
  // 1025 bytes declared below are one too many, while the same size passes on /other.
  opts.route_body_limit = [](const Request& r) -> std::int64_t { return r.path == "/login" ? 1024 : -1; };
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(1 << 20);
        // The handler still runs after the refusal and learns of it from ReadBody. Its own cap of
        // 1 MiB is far above 1025, so "too large" can only come from the route's limit.
        w.Write(body ? "read " + std::to_string(body->size()) : std::string(body.error().Is(orvex::Error::Kind::TooLarge) ? "too large" : "other"));
      },
      opts);
  Client login(s.Port());
  login.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 1025\r\n\r\n");  // and no body: the answer must not wait for it
  EXPECT_TRUE(login.ReadResponse().ends_with("\r\n\r\ntoo large"));
  Client other(s.Port());
  other.Send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'));
  EXPECT_TRUE(other.ReadResponse().ends_with("\r\n\r\nread 1025"));
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  ServerOptions opts;
  // The requests below name no content type, and this limit applies to them: 5 bytes fit and 50 do
  // not. The handler itself would accept up to 100, so the 413 is caused by the server's limit.
  opts.body_limits.form = 8;
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(100);
    if (!body) {
      Error(w, "zu groß", 413);
      return;
    }
    w.Write(*body);
  }, opts);
  {
    Client c(s.Port());
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is a bare header, so only the header is read; the final answer follows on
    // the same connection once the body has been sent.
    EXPECT_EQ(c.ReadResponse(true), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    EXPECT_TRUE(c.ReadResponse().ends_with("hello"));
  }
  {
    Client c(s.Port());
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\nExpect: 100-continue\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 413 ")) << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace orvex::http

namespace orvex::http {
namespace {

TEST(Server, LargeFileKeepsItsContentLength) {
  // Static storage outlives the server, so the table and its bytes stay valid for as long as a
  // handler can run.
  static const std::string big(300000, 'f');
  static const EmbeddedFile files[] = {{"big.js", big}};
  TestServer s(EmbeddedFileServer(files));
  Client c(s.Port());
  c.Send("GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string resp = c.ReadResponse();
  EXPECT_NE(resp.find("Content-Length: 300000\r\n"), std::string::npos);
  // An answer of this size would be chunked if its length were not declared, so this shows that
  // the file server states the length before it writes.
  EXPECT_EQ(resp.find("chunked"), std::string::npos);
  EXPECT_TRUE(resp.ends_with("\r\n\r\n" + big));
  // The last offset is 299999, so an open range from 299998 covers exactly two bytes.
  c.Send("GET /big.js HTTP/1.1\r\nHost: x\r\nRange: bytes=299998-\r\n\r\n");
  std::string part = c.ReadResponse();
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
  EXPECT_TRUE(part.ends_with("\r\n\r\nff"));
}

}  // namespace
}  // namespace orvex::http
