#pragma once
// A loopback server for tests (port 0, short header timeout) and a raw-socket client that
// sends exact bytes and reads with a bound, so framing can be checked byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http.h"

namespace orvex::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(opts, std::move(h));
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    thread_ = std::thread([this] { serve_status_ = server_->Serve(); });
  }
  ~TestServer() { Stop(std::chrono::milliseconds(2000)); }

  void Stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    server_->Shutdown(grace);
    thread_.join();
  }
  int Port() const { return server_->Port(); }
  Server& Get() { return *server_; }
  const Status& ServeStatus() const { return serve_status_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status serve_status_;
};

// One TCP connection to 127.0.0.1:port.
class Client {
 public:
  // `receive_buffer` > 0 makes the client's socket buffer small, so an answer it does not
  // read stalls the server quickly.
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `timeout` passes without data.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::string out;
    while (readSome(out, timeout) > 0) {
    }
    return out;
  }

  // Reads one response: the header, then Content-Length bytes or chunks up to "0\r\n\r\n".
  // For HEAD (`no_body`) the header only.
  std::string ReadResponse(bool no_body = false) {
    auto timeout = std::chrono::milliseconds(3000);
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (readSome(pending_, timeout) <= 0) return take(pending_.size());
    std::size_t hend = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, hend);
    if (no_body) return take(hend);
    std::size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      std::size_t len = std::stoul(head.substr(cl + 16));
      while (pending_.size() < hend + len)
        if (readSome(pending_, timeout) <= 0) break;
      return take(std::min(pending_.size(), hend + len));
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (pending_.find("\r\n0\r\n\r\n", hend - 2) == std::string::npos)
        if (readSome(pending_, timeout) <= 0) return take(pending_.size());
      return take(pending_.find("\r\n0\r\n\r\n", hend - 2) + 7);
    }
    while (readSome(pending_, timeout) > 0) {
    }
    return take(pending_.size());
  }

  // True when the server closed the connection (read gives end of stream) within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::string sink;
    for (;;) {
      ssize_t n = readSome(sink, timeout);
      if (n == 0) return true;
      if (n < 0) return false;  // timed out
    }
  }

 private:
  // >0 bytes read, 0 end of stream or error, -1 timeout.
  ssize_t readSome(std::string& out, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  std::string take(std::size_t n) {
    std::string r = pending_.substr(0, n);
    pending_.erase(0, n);
    return r;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace orvex::http::testing
