// The HTTP/1.x server. One io_context with a few threads accepts connections and reads
// request headers; every connection is a coroutine on its own strand. The handler of a
// request runs on a separate worker pool. While it runs, the worker owns the socket: it
// reads the body on demand and writes the response synchronously, so a handler streaming a
// large answer or reading a large upload never holds more than a buffer in memory, and a
// slow handler never stalls other connections. Reading a body and writing an answer have no
// time limit, so a client can hold its worker for as long as it likes; the pool therefore
// starts another thread (up to a ceiling) whenever every thread is busy instead of letting
// requests queue behind a stalled one.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/log.h"
#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;   // request line and header fields
constexpr std::size_t kResponseBuffer = 64 * 1024;   // response bytes held before streaming
constexpr std::int64_t kMaxDrainBytes = 256 * 1024;  // unread body read after the handler
constexpr auto kLingerTime = std::chrono::milliseconds(500);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool active = false;  // between the first byte of a request and the end of its response
  bool closed = false;  // the socket is closed (guarded by the server mutex)
};

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (internal::EqualFold(internal::TrimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// The response of a connection: buffered up to kResponseBuffer, then streamed with the
// declared Content-Length, chunked (HTTP/1.1) or delimited by the end of the connection
// (HTTP/1.0).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, const Request& r, bool keep_alive, const std::atomic<bool>& stopping)
      : sock_(sock), stopping_(stopping), head_(r.method == "HEAD"), http10_(r.version == 10),
        keep_alive_(keep_alive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (!bodyAllowed(status_)) return data.empty();
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) return false;
    written_ += static_cast<std::int64_t>(data.size());
    if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    if (head_) return true;
    if (buf_.empty() && data.size() >= kResponseBuffer) {
      // A whole rendered page: send it as it is instead of copying it into the buffer first.
      if (!header_sent_) startStreaming();
      sendPiece(data);
      return !broken_;
    }
    buf_.append(data);
    if (buf_.size() >= kResponseBuffer) {
      if (!header_sent_) startStreaming();
      sendBuffered();
    }
    return !broken_;
  }

  void Flush() override {
    if (head_ || broken_) return;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) startStreaming();
    sendBuffered();
  }

  int StatusCode() const override { return status_; }

  bool Abort() override {
    if (!header_sent_) {
      ResetForError();
      return true;
    }
    // No final chunk and no keep-alive: the peer must notice that the body ended short.
    broken_ = true;
    keep_alive_ = false;
    return false;
  }

  bool HeaderSent() const { return header_sent_; }
  bool Broken() const { return broken_; }
  bool KeepAlive() const { return keep_alive_ && !broken_; }

  // Sends what the handler left; the response is complete afterwards.
  void Finish() {
    if (broken_) return;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) {
      if (declared_ < 0 && bodyAllowed(status_)) sent_.Set("Content-Length", std::to_string(written_));
      if (declared_ >= 0 && written_ < declared_ && !head_) keep_alive_ = false;
      std::string head = serializeHeader();
      if (head_ || !bodyAllowed(status_)) buf_.clear();
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(buf_)};
      send(bufs);
      buf_.clear();
      return;
    }
    sendBuffered();
    if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      send(std::array<asio::const_buffer, 1>{asio::buffer(kLast.data(), kLast.size())});
    }
    if (declared_ >= 0 && written_ < declared_) keep_alive_ = false;
  }

  // Replaces an unsent response after a handler failure.
  void ResetForError() {
    header_ = Headers();
    status_ = 0;
    declared_ = -1;
    written_ = 0;
    buf_.clear();
    sniff_.clear();
  }

  // Sends "100 Continue" while nothing of the response went out.
  void SendContinue() {
    if (header_sent_ || broken_) return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    send(std::array<asio::const_buffer, 1>{asio::buffer(kContinue.data(), kContinue.size())});
  }

 private:
  void startStreaming() {
    if (declared_ < 0 && bodyAllowed(status_)) {
      if (http10_) {
        keep_alive_ = false;
      } else {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
      }
    }
    std::string head = serializeHeader();
    send(std::array<asio::const_buffer, 1>{asio::buffer(head)});
  }

  void sendBuffered() {
    if (buf_.empty() || broken_) return;
    sendPiece(buf_);
    buf_.clear();
  }

  // Sends body bytes, as one chunk when the response is chunked.
  void sendPiece(std::string_view data) {
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", data.size());
      static constexpr std::string_view kCRLF = "\r\n";
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(data.data(), data.size()),
                                             asio::buffer(kCRLF.data(), kCRLF.size())};
      send(bufs);
    } else {
      send(std::array<asio::const_buffer, 1>{asio::buffer(data.data(), data.size())});
    }
  }

  std::string serializeHeader() {
    header_sent_ = true;
    if (hasToken(sent_.Get("Connection"), "close") || stopping_) keep_alive_ = false;
    sent_.Del("Connection");
    if (!bodyAllowed(status_)) {
      sent_.Del("Transfer-Encoding");
      if (status_ != 304) sent_.Del("Content-Length");
    }
    if (!sent_.Has("Date"))
      sent_.Set("Date", internal::FormatHTTPDate(std::chrono::system_clock::now()));
    if (!sent_.Has("Content-Type") && written_ > 0 && bodyAllowed(status_))
      sent_.Set("Content-Type", internal::DetectContentType(sniff_));
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : sent_.All()) {
      if (!validFieldName(k)) continue;
      h += k;
      h += ": ";
      h += sanitizeValue(v);
      h += "\r\n";
    }
    if (!keep_alive_) {
      h += "Connection: close\r\n";
    } else if (http10_) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    return h;
  }

  template <typename Buffers>
  void send(const Buffers& bufs) {
    if (broken_) return;
    boost::system::error_code ec;
    asio::write(sock_, bufs, ec);
    if (ec) {
      broken_ = true;
      keep_alive_ = false;
    }
  }

  tcp::socket& sock_;
  const std::atomic<bool>& stopping_;  // the server is shutting down: last response
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::string sniff_;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
};

// The request body read from the connection by the worker that runs the handler.
class ConnBody : public BodyReader {
 public:
  ConnBody(Conn& c, Parser& p, ConnWriter& w, bool expect_continue)
      : c_(c), p_(p), w_(w), expect_continue_(expect_continue) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (failed_) return Fail(failure_);
    if (p_.is_done() || len == 0) return 0;
    if (expect_continue_ && !continue_sent_) {
      w_.SendContinue();
      continue_sent_ = true;
    }
    for (;;) {
      p_.get().body().data = buf;
      p_.get().body().size = len;
      boost::system::error_code ec;
      bhttp::read(c_.stream.socket(), c_.buffer, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        failure_ = ec == bhttp::error::end_of_stream || ec == asio::error::eof
                       ? std::string("unexpected EOF")
                       : ec.message();
        return Fail(failure_);
      }
      std::size_t n = len - p_.get().body().size;
      if (n > 0 || p_.is_done()) return n;
    }
  }

  bool Failed() const { return failed_; }
  bool ContinueOwed() const { return expect_continue_ && !continue_sent_; }

 private:
  Conn& c_;
  Parser& p_;
  ConnWriter& w_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  std::string failure_;
};

// The threads that run handlers. `warm` of them wait for work; when a task arrives and every
// thread is busy, one more is started, up to kMaxThreads, so a few clients that hold their
// handler (a body kept back, an answer not read) leave the others served. The ceiling keeps a
// flood of requests from turning into thousands of threads, each with its own database
// connection; beyond it tasks wait in line. Threads beyond the warm ones end after a while
// without work. A task submitted after Join runs on the caller's thread.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  static constexpr std::size_t kMaxThreads = 128;

  explicit WorkerPool(std::size_t warm)
      : warm_(std::max<std::size_t>(warm, 1)), max_(std::max(warm_, kMaxThreads)) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task) {
    std::vector<std::thread> finished;
    bool run_here = false;
    {
      std::lock_guard lock(mu_);
      finished.swap(finished_);
      if (stopping_) {
        run_here = true;
      } else {
        queue_.push_back(std::move(task));
        if (queue_.size() > threads_.size() - busy_ && threads_.size() < max_ && !spawnLocked() &&
            threads_.empty()) {
          // No thread could be started and none is left to take the task.
          task = std::move(queue_.back());
          queue_.pop_back();
          run_here = true;
        } else {
          cv_.notify_one();
        }
      }
    }
    for (auto& t : finished) t.join();
    if (run_here) task();
  }

  // Lets the queued and running tasks finish, then ends every thread.
  void Join() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return threads_.empty(); });
    std::vector<std::thread> finished = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& t : finished) t.join();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(30);
  using ThreadList = std::list<std::thread>;

  // Caller holds mu_. False when the system refuses another thread.
  bool spawnLocked() {
    auto self = threads_.emplace(threads_.end());
    try {
      // The new thread waits for mu_ before it looks at `self`, which is set by then.
      *self = std::thread([this, self] { loop(self); });
    } catch (const std::system_error&) {
      threads_.erase(self);
      return false;
    }
    return true;
  }

  void loop(ThreadList::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the lock is taken again
        lock.lock();
        --busy_;
        continue;
      }
      if (stopping_) break;
      bool woken = cv_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty() || stopping_; });
      if (!woken && threads_.size() > warm_) break;
    }
    // The thread cannot join itself: it leaves its handle to the next Submit or Join.
    finished_.push_back(std::move(*self));
    threads_.erase(self);
    cv_.notify_all();
  }

  const std::size_t warm_;
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  ThreadList threads_;
  std::vector<std::thread> finished_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

struct Outcome {
  bool keep_alive = false;
  bool linger = false;  // unread request bytes may follow: half-close and wait before closing
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Request-target to path, raw path and query. False for a target we cannot serve.
bool splitTarget(std::string_view target, Request& r) {
  std::string_view path_part, query_part;
  bool has_query = false;
  if (target.starts_with('/')) {
    std::size_t q = target.find('?');
    path_part = target.substr(0, q);
    if (q != std::string_view::npos) {
      query_part = target.substr(q + 1);
      has_query = true;
    }
  } else if (target == "*") {
    r.path = "*";
    return true;
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    path_part = u->encoded_path();
    if (path_part.empty()) path_part = "/";
    if (u->has_query()) {
      query_part = u->encoded_query();
      has_query = true;
    }
    if (u->has_authority()) r.host = std::string(u->encoded_host_and_port());
  }
  std::size_t hash = path_part.find('#');
  if (hash != std::string_view::npos) path_part = path_part.substr(0, hash);
  auto decoded = internal::Unescape(path_part, false);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  if (internal::EscapePath(r.path) != path_part) r.raw_path = std::string(path_part);
  if (has_query) r.raw_query = std::string(query_part);
  return true;
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;

  asio::io_context ioc;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> workers;  // declared after ioc: joined before it goes

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  int active = 0;
  bool serving = false;
  std::atomic<bool> shutting_down{false};  // written under mu, read by writers without it
  bool done = false;

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {}

  // Shuts the socket down at the OS level (safe while another thread uses it); the owner
  // notices on its next read or write. Caller holds `mu`.
  static void kill(Conn& c) {
    if (c.closed) return;
    ::shutdown(c.stream.socket().native_handle(), SHUT_RDWR);
  }

  void closeConn(Conn& c) {
    std::lock_guard lock(mu);
    if (c.closed) return;
    c.closed = true;
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.socket().close(ec);
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ioc), kTuple);
      {
        std::lock_guard lock(mu);
        if (shutting_down) co_return;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      // Responses leave in whole buffers; without this, the last short piece of a streamed
      // response (the final chunk) waits for the client's delayed ACK, some 40 ms on Linux.
      boost::system::error_code nodelay_ec;
      sock.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Conn>(tcp::socket(std::move(sock)));
      {
        std::lock_guard lock(mu);
        conns.insert(conn);
      }
      asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
    }
  }

  awaitable<void> writeAndClose(Conn& c, std::string_view status_line, std::string_view body) {
    std::string resp = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status_line, body);
    c.stream.expires_after(std::chrono::seconds(5));
    co_await asio::async_write(c.stream, asio::buffer(resp), kTuple);
    co_await linger(c);
  }

  // Half-closes and discards what the client still sends for a moment, so that our answer
  // is not lost to a reset caused by unread data.
  awaitable<void> linger(Conn& c) {
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    for (;;) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
  }

  void setActive(Conn& c, bool on) {
    std::lock_guard lock(mu);
    if (c.active == on) return;
    c.active = on;
    active += on ? 1 : -1;
    if (!on) cv.notify_all();
  }

  awaitable<void> session(std::shared_ptr<Conn> c) {
    co_await serveConn(*c);
    setActive(*c, false);
    closeConn(*c);
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }

  awaitable<void> serveConn(Conn& c) {
    boost::system::error_code ec;
    std::string remote;
    if (auto ep = c.stream.socket().remote_endpoint(ec); !ec) remote = endpointText(ep);

    for (;;) {
      {
        std::lock_guard lock(mu);
        if (shutting_down) co_return;
      }
      setActive(c, false);
      // Wait for the next request: idle limit first (none when zero), header limit from its
      // first byte.
      if (opts.idle_timeout.count() > 0) {
        c.stream.expires_after(opts.idle_timeout);
      } else {
        c.stream.expires_never();
      }
      std::size_t header_len = 0;
      std::size_t scanned = 0;
      bool started = false;
      for (;;) {
        auto data = std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
        // Blank lines before a request line are tolerated.
        std::size_t lead = 0;
        while (data.substr(lead).starts_with("\r\n")) lead += 2;
        if (lead > 0) {
          c.buffer.consume(lead);
          scanned = 0;
          continue;
        }
        if (!data.empty() && !started) {
          started = true;
          setActive(c, true);
          c.stream.expires_after(opts.read_header_timeout);
        }
        bool bare_lf = false;
        for (std::size_t i = scanned; i < data.size(); ++i) {
          if (data[i] != '\n') continue;
          if (i == 0 || data[i - 1] != '\r') {
            bare_lf = true;
            break;
          }
          if (i >= 3 && data.substr(i - 3, 4) == "\r\n\r\n") {
            header_len = i + 1;
            break;
          }
        }
        if (bare_lf) {
          co_await writeAndClose(c, "400 Bad Request", "400 Bad Request");
          co_return;
        }
        if (header_len > 0) break;
        scanned = data.size();
        if (data.size() > kMaxHeaderBytes) {
          co_await writeAndClose(c, "431 Request Header Fields Too Large",
                                 "431 Request Header Fields Too Large");
          co_return;
        }
        auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(16384), kTuple);
        if (rec) co_return;  // timeout, reset, end of stream, or closed by Shutdown
        c.buffer.commit(n);
      }
      if (header_len > kMaxHeaderBytes) {
        co_await writeAndClose(c, "431 Request Header Fields Too Large",
                               "431 Request Header Fields Too Large");
        co_return;
      }
      c.stream.expires_never();

      auto parser = std::make_unique<Parser>();
      parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
      parser->body_limit(boost::none);
      parser->eager(false);
      boost::system::error_code pec;
      parser->put(asio::buffer(c.buffer.data().data(), header_len), pec);
      c.buffer.consume(header_len);
      if (pec || !parser->is_header_done()) {
        co_await writeAndClose(c, "400 Bad Request", "400 Bad Request");
        co_return;
      }
      auto& h = parser->get();

      // Framing the strict way: anything a proxy in front could read differently is refused.
      int cl_count = 0;
      bool cl_bad = false;
      std::int64_t cl_value = -1;
      for (auto it = h.find(bhttp::field::content_length); it != h.end() && it->name() == bhttp::field::content_length; ++it) {
        ++cl_count;
        std::string_view v = internal::TrimSpace(std::string_view(it->value().data(), it->value().size()));
        if (v.empty() || v.size() > 18) cl_bad = true;
        for (char ch : v)
          if (ch < '0' || ch > '9') cl_bad = true;
        if (!cl_bad) cl_value = std::stoll(std::string(v));
      }
      std::vector<std::string> te_values;
      for (const auto& f : h)
        if (f.name() == bhttp::field::transfer_encoding) te_values.emplace_back(f.value());
      bool framing_bad = cl_count > 1 || cl_bad || (!te_values.empty() && cl_count > 0);
      if (!te_values.empty()) {
        std::string_view last = te_values.back();
        std::size_t comma = last.rfind(',');
        std::string_view tok = internal::TrimSpace(comma == std::string_view::npos ? last : last.substr(comma + 1));
        if (!internal::EqualFold(tok, "chunked")) framing_bad = true;
      }
      if (framing_bad) {
        co_await writeAndClose(c, "400 Bad Request", "400 Bad Request");
        co_return;
      }
      if (h.version() >= 20 || h.version() < 10) {
        co_await writeAndClose(c, "505 HTTP Version Not Supported", "505 HTTP Version Not Supported");
        co_return;
      }
      const bool http11 = h.version() >= 11;
      if (http11 && h.find(bhttp::field::host) == h.end()) {
        co_await writeAndClose(c, "400 Bad Request", "400 Bad Request: missing required Host header");
        co_return;
      }

      auto req = std::make_unique<Request>();
      req->method = std::string(h.method_string());
      req->target = std::string(h.target());
      req->version = http11 ? 11 : 10;
      for (const auto& f : h) req->headers.Add(f.name_string(), f.value());
      req->host = req->headers.Get("Host");
      req->remote_addr = remote;
      if (!splitTarget(req->target, *req)) {
        co_await writeAndClose(c, "400 Bad Request", "400 Bad Request");
        co_return;
      }
      req->content_length = !te_values.empty() ? -1 : (cl_value >= 0 ? cl_value : 0);

      std::string expect = req->headers.Get("Expect");
      bool expect_continue = false;
      if (!expect.empty()) {
        if (http11 && internal::EqualFold(expect, "100-continue")) {
          expect_continue = true;
        } else {
          co_await writeAndClose(c, "417 Expectation Failed", "");
          co_return;
        }
      }
      std::string conn_hdr = req->headers.Get("Connection");
      bool keep_alive = http11 ? !hasToken(conn_hdr, "close") : hasToken(conn_hdr, "keep-alive");
      {
        std::lock_guard lock(mu);
        if (shutting_down) keep_alive = false;
      }

      // The handler runs on a worker; this coroutine resumes on its own strand afterwards.
      Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
          [&](auto resume) {
            auto strand = asio::get_associated_executor(resume, c.stream.get_executor());
            workers->Submit([&, strand, resume = std::move(resume)]() mutable {
              Outcome o;
              try {
                o = runHandler(c, *parser, *req, keep_alive, expect_continue);
              } catch (...) {
                o = Outcome{};  // the response could not be finished: close the connection
              }
              asio::post(strand, [resume = std::move(resume), o]() mutable { std::move(resume)(o); });
            });
          },
          use_awaitable);
      req.reset();  // temporary upload files go now
      if (out.linger) {
        co_await linger(c);
        co_return;
      }
      if (!out.keep_alive) co_return;
    }
  }

  // Runs on a worker: the handler, the end of the response and what is left of the body.
  Outcome runHandler(Conn& c, Parser& p, Request& req, bool keep_alive, bool expect_continue) {
    ConnWriter w(c.stream.socket(), req, keep_alive, shutting_down);
    auto body = std::make_unique<ConnBody>(c, p, w, expect_continue);
    ConnBody& body_ref = *body;
    req.SetBodyReader(std::move(body));
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", req.remote_addr, e.what());
      if (w.HeaderSent()) return {false, false};
      w.ResetForError();
      Error(w, "Internal Server Error", 500);
    } catch (...) {
      Logf("http: panic serving {}", req.remote_addr);
      if (w.HeaderSent()) return {false, false};
      w.ResetForError();
      Error(w, "Internal Server Error", 500);
    }
    w.Finish();
    Outcome out{w.KeepAlive(), false};
    if (w.Broken()) return {false, false};
    if (!p.is_done()) {
      if (body_ref.ContinueOwed()) return {false, false};  // the client holds the body back
      if (body_ref.Failed()) return {false, true};
      // A small remainder is read so the connection can serve the next request.
      std::int64_t drained = 0;
      char sink[16384];
      while (!p.is_done() && drained <= kMaxDrainBytes) {
        auto n = body_ref.Read(sink, sizeof sink);
        if (!n) return {false, true};
        drained += static_cast<std::int64_t>(*n);
      }
      if (!p.is_done()) return {false, true};
    }
    return out;
  }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  if (impl_->workers) impl_->workers->Join();
}

Status Server::Listen() {
  Impl& s = *impl_;
  const std::string& addr = s.opts.addr;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, lowerFirst(ec.message())));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup " + host, ec);
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  boost::system::error_code last;
  std::string last_op = "bind";
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(s.ioc);
    acc.open(ep.protocol(), ec);
    if (ec) { last = ec; last_op = "socket"; continue; }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = ec;
      last_op = "bind";
      // Only an unavailable address family justifies trying the next one.
      if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) continue;
      return fail(last_op, last);
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    // Shutdown may run on another thread (a stop signal during start-up): it looks at the
    // acceptor under the same lock.
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
    s.acceptor.emplace(std::move(acc));
    return {};
  }
  return fail(last_op, last);
}

int Server::Port() const {
  if (!impl_->acceptor) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::Serve() {
  Impl& s = *impl_;
  {
    // Everything Shutdown touches is in place before `serving` becomes visible.
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
    if (!s.acceptor) return Fail("http: Server.Serve called before Listen");
    if (s.serving) return Fail("http: Server.Serve called twice");
    int workers = s.opts.worker_threads > 0
                      ? s.opts.worker_threads
                      : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    s.workers = std::make_unique<WorkerPool>(static_cast<std::size_t>(workers));
    s.accept_strand.emplace(asio::make_strand(s.ioc));
    // The acceptor's operations run on the strand, so Shutdown can close it from there.
    asio::co_spawn(*s.accept_strand, s.acceptLoop(), asio::detached);
    s.serving = true;
  }

  auto guard = asio::make_work_guard(s.ioc);
  std::vector<std::thread> threads;
  int n = std::max(1, s.opts.io_threads);
  for (int i = 0; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.done; });
  }
  guard.reset();
  s.ioc.stop();
  for (auto& t : threads) t.join();
  return {};
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  bool serving;
  {
    std::unique_lock lock(s.mu);
    if (s.shutting_down) {
      s.cv.wait(lock, [&] { return s.done || !s.serving; });
      return;
    }
    s.shutting_down = true;
    serving = s.serving;
  }
  if (serving) {
    std::promise<void> closed;
    asio::post(*s.accept_strand, [&] {
      boost::system::error_code ec;
      s.acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    std::lock_guard lock(s.mu);
    boost::system::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
  }
  std::unique_lock lock(s.mu);
  for (const auto& c : s.conns)
    if (!c->active) Impl::kill(*c);
  s.cv.wait_for(lock, grace, [&] { return s.active == 0; });
  for (const auto& c : s.conns) Impl::kill(*c);
  s.done = true;
  s.cv.notify_all();
}

}  // namespace orvex::http
