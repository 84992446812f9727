// The HTTP/1.x server: it binds, accepts and hands every connection to its coroutine
// (connection.cpp), which does all the network I/O of its requests on the I/O threads:
// header, whole body, answer. Handlers run on a fixed worker pool (worker_pool.cpp) with a
// complete request and write into a ConnWriter whose bytes travel back to the coroutine
// through a bounded stream (response_writer.cpp); files go out straight from the file. No
// handler thread ever waits on a socket, so slow clients cost sockets and a little memory,
// never threads, and the deadlines in http.h close them.
//
// Resources stay bounded under load: at most max_connections at once (the descriptor limit
// is raised at start). Silent and idle connections make room: while more than half the slots
// are taken, those idle past the crowded limit are closed, and at the cap a new connection
// closes the one idle the longest; only when every slot serves a request do new connections
// wait in the kernel's backlog. The
// memory of answers waiting for slow readers is capped in all: past the cap the connections
// whose readers made no progress for the longest are closed first.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "common/log.h"
#include "common/memory.h"
#include "http/connection.h"
#include "http/http.h"
#include "http/internal.h"
#include "http/listen.h"
#include "http/worker_pool.h"

namespace orvex::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using internal::Conn;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDrainLimit = std::chrono::seconds(3);

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "8080" → 8080; "" → 0 (any port). Anything else is refused, so that a typing error never
// ends in a server on another or a random port.
std::optional<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  if (port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

struct Server::Impl : internal::ConnHost {
  ServerOptions opts;
  Handler handler;

  asio::io_context ioc;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<internal::WorkerPool> workers;  // declared after ioc: joined before it goes

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  int active = 0;
  int max_conns = 0;
  bool serving = false;
  std::atomic<bool> shutting_down{false};  // written under mu, read without it
  bool done = false;
  bool accepting = false;  // the accept loop runs (guarded by mu)
  bool undrained = false;  // Serve ended with operations still pending (see ~Server)
  // The accept loop waits here while the connection cap is reached.
  std::optional<asio::steady_timer> slot_free;
  // The crowd sweep's and the memory trim's waits, on the accept strand; a stop cancels them
  // so the io_context runs out of work at once.
  std::optional<asio::steady_timer> sweep_timer, trim_timer;
  bool accept_waiting = false;
  std::atomic<std::int64_t> held_total{0};
  // Rises over the memory cap not yet looked at by the shedder; the one that finds it at 0
  // starts the shedder.
  std::atomic<int> shed_requests{0};
  // Answer bytes released since the memory was last given back (trimMemory).
  std::atomic<std::int64_t> released_since_trim{0};

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {}

  const ServerOptions& Options() const override { return opts; }
  const Handler& RootHandler() const override { return handler; }
  internal::WorkerPool& Workers() override { return *workers; }
  const std::atomic<bool>& Stopping() const override { return shutting_down; }

  void SetActive(Conn& c, bool on) override {
    std::lock_guard lock(mu);
    if (c.active == on) return;
    c.active = on;
    active += on ? 1 : -1;
    if (on) return;
    c.idle_since_ns = steadyNs();
    cv.notify_all();
    // An accept waiting at the cap can now make room by closing this one.
    if (accept_waiting) {
      accept_waiting = false;
      asio::post(*accept_strand, [this] { slot_free->cancel(); });
    }
  }

  void Held(Conn& c, std::int64_t delta) override {
    c.held += delta;
    std::int64_t total = held_total += delta;
    if (delta < 0) released_since_trim += -delta;
    if (delta > 0 && total > opts.max_pending_answer_bytes) requestShed();
  }

  void requestShed() {
    if (shed_requests.fetch_add(1) == 0) asio::post(ioc, [this] { shedSlowReaders(); });
  }

  // One shedder at a time. It goes round again while rises came in during its round: a rise
  // it did not see (an answer queued after it had counted) would otherwise stay over the cap
  // with nobody to close it, since a reader that does not read brings no further rise. Still
  // over the cap after its rounds (readers within their grace, or keeping up), it looks again
  // a little later: a reader may fall behind without any new rise.
  void shedSlowReaders() {
    int seen = shed_requests.load();
    for (;;) {
      shedOnce();
      if (shed_requests.fetch_sub(seen) == seen) break;
      seen = shed_requests.load();
    }
    if (held_total > opts.max_pending_answer_bytes && !shutting_down) {
      auto timer = std::make_shared<asio::steady_timer>(
          ioc, std::max<std::chrono::milliseconds>(opts.answer_rate_grace / 4, std::chrono::milliseconds(20)));
      timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (!ec && !shutting_down && held_total > opts.max_pending_answer_bytes) requestShed();
      });
    }
  }

  // Over the memory cap for waiting answers: closes the connections whose readers take their
  // answer slower than the minimum rate (measured over at least the grace time),
  // the slowest first, until the rest fits. A reader keeping up stays, however large its
  // answer. Connections closed in an earlier round still count with their bytes until they
  // end, but are not closed twice.
  void shedOnce() {
    struct Holder {
      std::shared_ptr<Conn> conn;
      double rate;  // bytes per second since its answer began waiting
    };
    const std::int64_t now = steadyNs();
    const std::int64_t grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.answer_rate_grace).count();
    std::vector<Holder> slow;
    std::int64_t total = held_total;
    {
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        if (c->held <= 0 || c->closed) continue;
        if (c->shed) {
          total -= c->held;  // closing already
          continue;
        }
        // The rate since the shedder last looked (or since the answer began): what a reader
        // takes now, not the burst the kernel's buffers swallowed at the start.
        const std::int64_t waited = now - c->answer_mark_ns;
        if (waited < grace_ns) continue;
        const std::int64_t sent = c->answer_sent;
        const double rate = static_cast<double>(std::max<std::int64_t>(sent - c->answer_mark_sent, 0)) * 1e9 /
                            static_cast<double>(waited);
        c->answer_mark_ns = now;
        c->answer_mark_sent = sent;
        if (rate < static_cast<double>(opts.min_answer_rate)) slow.push_back({c, rate});
      }
    }
    std::sort(slow.begin(), slow.end(), [](const Holder& a, const Holder& b) { return a.rate < b.rate; });
    std::size_t closed = 0;
    std::lock_guard lock(mu);
    for (const auto& h : slow) {
      if (total <= opts.max_pending_answer_bytes) break;
      total -= h.conn->held;
      h.conn->shed = true;
      kill(*h.conn);
      ++closed;
    }
    if (closed > 0)
      Logf("HTTP: {} langsame Leser geschlossen (Antworten über {} MiB, unter {} B/s)", closed,
           opts.max_pending_answer_bytes >> 20, opts.min_answer_rate);
  }

  // After a burst of answers, gives the freed memory back to the system: in the first quiet
  // second (under kQuietBytes of answers released) after at least kTrimAfterBytes were. Not
  // under steady load, where the memory is reused at once and trimming would only cost.
  awaitable<void> trimMemory() {
    constexpr std::int64_t kTrimAfterBytes = 16LL << 20;
    constexpr std::int64_t kQuietBytes = 1LL << 20;
    asio::steady_timer& timer = *trim_timer;
    std::int64_t pending = 0;
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(kTuple);
      if (shutting_down) co_return;
      const std::int64_t last_second = released_since_trim.exchange(0);
      pending += last_second;
      if (pending < kTrimAfterBytes || last_second >= kQuietBytes) continue;
      pending = 0;
      ReturnFreeMemory();
    }
  }

  // Shuts the socket down at the OS level (safe while another thread uses it); the owner
  // notices on its next read or write. Caller holds `mu`.
  static void kill(Conn& c) {
    if (c.closed) return;
    ::shutdown(c.stream.socket().native_handle(), static_cast<int>(asio::socket_base::shutdown_both));
  }

  // The connection idle the longest (waiting for a request without a byte of it), not yet
  // closed to make room and other than `except`; nullptr when every connection is busy.
  // Caller holds `mu`.
  Conn* oldestIdle(const Conn* except) const {
    Conn* oldest = nullptr;
    for (const auto& c : conns) {
      if (c->active || c->closed || c->evicted || c.get() == except) continue;
      if (!oldest || c->idle_since_ns < oldest->idle_since_ns) oldest = c.get();
    }
    return oldest;
  }

  // Closes a connection to make room. Caller holds `mu`.
  void evict(Conn& c) {
    c.evicted = true;
    kill(c);
  }

  // While more than half the slots are taken, closes the connections idle past the crowded
  // limit, looking every half of that limit.
  awaitable<void> crowdSweep() {
    const auto limit = opts.crowded_idle_timeout;
    if (limit.count() <= 0) co_return;
    asio::steady_timer& timer = *sweep_timer;
    std::int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    for (;;) {
      timer.expires_after(std::max<std::chrono::milliseconds>(limit / 2, std::chrono::milliseconds(10)));
      co_await timer.async_wait(kTuple);
      std::size_t closed = 0;
      std::lock_guard lock(mu);
      if (shutting_down) co_return;
      if (static_cast<int>(conns.size()) * 2 <= max_conns) continue;
      const std::int64_t now = steadyNs();
      for (const auto& c : conns) {
        if (c->active || c->closed || c->evicted || now - c->idle_since_ns < limit_ns) continue;
        evict(*c);
        ++closed;
      }
      if (closed > 0)
        Logf("HTTP: {} von {} Verbindungen offen — {} ruhende geschlossen", conns.size(), max_conns, closed);
    }
  }

  void closeConn(Conn& c) {
    std::lock_guard lock(mu);
    if (c.closed) return;
    c.closed = true;
    boost::system::error_code ec;
    // Cancelling ends the pending operations before the close: wine's closesocket leaves a
    // send to a client that reads nothing pending for good (its completion never comes, and
    // the coroutine never ends), where a cancel (CancelIoEx) completes it at once. Runs on
    // the connection's strand, like every other operation on its socket.
    c.stream.socket().cancel(ec);
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.socket().close(ec);
  }

  // The end of a stop: every connection still open is closed on its own strand, which ends
  // its pending read or write at once and wakes a coroutine that waits for its handler. Once
  // the coroutines have ended, the io_context has no work left. On Windows this matters: a
  // completion port's io_context, when destroyed, waits for the completion of every operation
  // still pending, and one on a socket nobody closes never completes.
  void closeAll() {
    asio::post(*accept_strand, [this] {
      sweep_timer->cancel();
      trim_timer->cancel();
    });
    std::lock_guard lock(mu);
    for (const auto& c : conns)
      asio::post(c->stream.get_executor(), [this, c] {
        closeConn(*c);
        c->signal.cancel();
      });
  }

  awaitable<void> acceptLoop() {
    co_await acceptConnections();
    std::lock_guard lock(mu);
    accepting = false;
    cv.notify_all();
  }

  awaitable<void> acceptConnections() {
    bool cap_logged = false;
    for (;;) {
      // At the cap with every connection busy: wait until one ends or goes idle; new ones wait
      // in the kernel's backlog. With an idle one, accept and close that one instead.
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (shutting_down) co_return;
          if (static_cast<int>(conns.size()) < max_conns || oldestIdle(nullptr)) break;
          accept_waiting = true;
          slot_free->expires_at(asio::steady_timer::time_point::max());
        }
        if (!cap_logged) {
          Logf("HTTP: {} Verbindungen offen (Obergrenze), alle mit einer Anfrage — neue warten, bis eine endet",
               max_conns);
          cap_logged = true;
        }
        co_await slot_free->async_wait(kTuple);
      }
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
      // Answers leave in whole pieces; without this, the last short piece of a streamed
      // answer (the final chunk) waits for the client's delayed ACK, some 40 ms on Linux.
      boost::system::error_code nodelay_ec;
      sock.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Conn>(tcp::socket(std::move(sock)));
      {
        std::lock_guard lock(mu);
        conns.insert(conn);
        // Over the cap by the new one: the connection idle the longest goes. Until its
        // coroutine ends the count stays one over; the descriptor limit has room for that.
        int leaving = 0;
        for (const auto& c : conns) leaving += c->evicted || c->closed ? 1 : 0;
        if (static_cast<int>(conns.size()) - leaving > max_conns) {
          if (Conn* idle = oldestIdle(conn.get())) evict(*idle);
        }
        if (static_cast<int>(conns.size()) < max_conns) cap_logged = false;
      }
      asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
    }
  }

  awaitable<void> session(std::shared_ptr<Conn> c) {
    co_await internal::ServeConnection(c, *this);
    SetActive(*c, false);
    closeConn(*c);
    std::lock_guard lock(mu);
    conns.erase(c);
    if (accept_waiting) {
      accept_waiting = false;
      asio::post(*accept_strand, [this] { slot_free->cancel(); });
    }
    cv.notify_all();
  }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  if (impl_->workers) impl_->workers->Join();
  // A completion port's io_context waits, when destroyed, for every operation still pending;
  // under wine a send to a client that reads nothing is not ended by closing its socket, so
  // that wait would never end. Only a stop that left such operations gets here, at the end of
  // the program: the state is left to the operating system instead of hanging the exit.
  if (impl_->undrained) (void)impl_.release();
}

Status Server::Listen() {
  Impl& s = *impl_;
  const std::string& addr = s.opts.addr;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    std::optional<std::string> own;
    if (ec.category() == boost::system::system_category()) own = internal::SocketErrorText(ec.value());
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, own ? *own : lowerFirst(ec.message())));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto port_number = parsePort(port);
  if (!port_number) return Fail(Errorf("listen tcp {}: address {}: invalid port", addr, port));

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), *port_number);
    endpoints.emplace_back(tcp::v4(), *port_number);
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(host, std::to_string(*port_number), tcp::resolver::passive, ec);
    if (ec) return fail("lookup " + host, ec);
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  boost::system::error_code last;
  std::string last_op = "bind";
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(s.ioc);
    acc.open(ep.protocol(), ec);
    if (ec) { last = ec; last_op = "socket"; continue; }
    internal::PrepareListener(static_cast<std::uintptr_t>(acc.native_handle()));
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = ec;
      last_op = "bind";
      // Only an unavailable address family justifies trying the next one.
      if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) continue;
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
  auto guard = asio::make_work_guard(s.ioc);
  std::vector<std::thread> threads;
  {
    // Everything Shutdown touches is in place before `serving` becomes visible.
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return {};
    if (!s.acceptor) return Fail("http: Server.Serve called before Listen");
    if (s.serving) return Fail("http: Server.Serve called twice");
    int workers = s.opts.worker_threads > 0
                      ? s.opts.worker_threads
                      : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    s.workers = std::make_unique<internal::WorkerPool>(static_cast<std::size_t>(workers));
    s.max_conns = internal::RaiseDescriptorLimit(std::max(1, s.opts.max_connections));
    s.accept_strand.emplace(asio::make_strand(s.ioc));
    s.slot_free.emplace(*s.accept_strand);
    s.sweep_timer.emplace(*s.accept_strand);
    s.trim_timer.emplace(*s.accept_strand);
    // The I/O threads run before the first accept: once a request has been answered, every
    // thread of the server is running, and none starts later.
    const int n = std::max(1, s.opts.io_threads);
    for (int i = 0; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
    // The acceptor's operations run on the strand, so Shutdown can close it from there.
    s.accepting = true;
    asio::co_spawn(*s.accept_strand, s.acceptLoop(), asio::detached);
    asio::co_spawn(*s.accept_strand, s.crowdSweep(), asio::detached);
    asio::co_spawn(*s.accept_strand, s.trimMemory(), asio::detached);
    s.serving = true;
  }

  bool drained;
  std::size_t left = 0;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.done; });
  }
  s.closeAll();
  {
    // The threads run until the accept loop and every connection have ended; a closed
    // connection ends within moments, so the bound only guards against a fault of ours.
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_for(lock, kDrainLimit, [&] { return !s.accepting && s.conns.empty(); });
    left = s.conns.size();
  }
  guard.reset();
  if (!drained) {
    Logf("HTTP: {} Verbindungen beim Stopp nicht beendet", left);
    s.ioc.stop();
    s.undrained = true;
  }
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
      s.slot_free->cancel();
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
