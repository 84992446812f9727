#include "http/http.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "loopback.h"

namespace orvex::http {
namespace {

using testing::Client;
using testing::TestServer;
using namespace std::chrono_literals;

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
