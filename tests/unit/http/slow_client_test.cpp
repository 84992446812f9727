// Clients that send slowly, stop sending or stop reading must not keep anyone else from being
// served, and must be closed after their deadlines, giving back every descriptor; the handler
// threads stay as many as configured. Deadlines are short through the server's options.
#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "http/http.h"
#include "loopback.h"

namespace orvex::http {
namespace {

using testing::Client;
using testing::TestServer;
using namespace std::chrono_literals;

int countEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
int openDescriptors() { return countEntries("/proc/self/fd"); }
int threads() { return countEntries("/proc/self/task"); }

// Polls `done` until it holds or `bound` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SlowClients, AreClosedAfterTheirDeadlinesWhileOthersAreServed) {
  const std::string big(4 << 20, 'z');  // far more than a small socket buffer takes
  ServerOptions opts;
  opts.worker_threads = 2;
  opts.read_header_timeout = 400ms;
  opts.progress_timeout = 400ms;
  opts.rate_window = 600ms;
  opts.min_body_rate = 1024;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/big") {
          w.Write(big);
          return;
        }
        w.Write(r.ReadBody(1 << 20).value_or("ERR") + "ok");
      },
      opts);
  {
    Client warm(s.Port());  // once it is answered, every server thread is running
    warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(warm.ReadAll().ends_with("ok"));
  }
  const int base_fds = openDescriptors();
  const int base_threads = threads();

  constexpr int kEach = 12;  // more of each kind than there are handler threads
  std::vector<std::unique_ptr<Client>> stalled, drips;
  for (int i = 0; i < kEach; ++i) {
    // Sends its header and part of the body, then nothing.
    stalled.push_back(std::make_unique<Client>(s.Port()));
    stalled.back()->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    // Sends half a header.
    stalled.push_back(std::make_unique<Client>(s.Port()));
    stalled.back()->Send("GET / HTTP/1.1\r\nHo");
    // Asks for a large answer and never reads it.
    stalled.push_back(std::make_unique<Client>(s.Port(), 4096));
    stalled.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Drips its body a byte at a time: always some progress, far below the minimum rate.
    drips.push_back(std::make_unique<Client>(s.Port()));
    drips.back()->Send("POST /drip HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      for (auto& d : drips) d->Send("d");
      std::this_thread::sleep_for(20ms);
    }
  });

  // Meanwhile fresh clients are served, also those that post a body.
  for (int i = 0; i < 5; ++i) {
    Client fresh(s.Port());
    fresh.Send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(fresh.ReadResponse().ends_with("\r\n\r\nok")) << "request " << i;
    Client poster(s.Port());
    poster.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(poster.ReadResponse().ends_with("\r\n\r\nabcok")) << "post " << i;
  }

  // Every stalled connection is closed by the server: only the clients' own descriptors stay.
  const int clients = static_cast<int>(stalled.size() + drips.size());
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= base_fds + clients; }))
      << openDescriptors() - base_fds - clients << " server-side descriptors still open";
  for (auto& d : drips) EXPECT_TRUE(d->ClosedByPeer(3s)) << "a drip feed is closed by the rate rule";
  stop = true;
  dripper.join();
  EXPECT_EQ(threads(), base_threads) << "the server starts no threads for slow clients";
  stalled.clear();
  drips.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= base_fds; }));
}

// Answers waiting for readers that do not read are capped in all: past the cap their
// connections are closed long before the progress deadline would.
TEST(SlowClients, AnswersBeyondTheMemoryCapCloseTheirConnections) {
  // Far more than a kernel send buffer takes (4 MiB at most on Linux by default): every reader
  // keeps more than the cap waiting in the server, so the cap must close each of them. With
  // smaller answers the kernel may hold most of one, leaving it legitimately under the cap.
  const std::string big(32 << 20, 'z');
  ServerOptions opts;
  opts.progress_timeout = 60s;  // only the cap can close them within the test
  opts.max_pending_answer_bytes = 1 << 20;
  opts.answer_rate_grace = 200ms;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/big") {
          w.Write(big);
          return;
        }
        w.Write("ok");
      },
      opts);
  {
    Client warm(s.Port());
    warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(warm.ReadAll().ends_with("ok"));
  }
  const int base_fds = openDescriptors();
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<Client>(s.Port(), 4096));
    readers.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= base_fds + 4; }))
      << openDescriptors() - base_fds - 4 << " server-side descriptors still open";
  Client fresh(s.Port());
  fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fresh.ReadResponse().ends_with("\r\n\r\nok"));
}

// A client that connects and sends nothing is closed by the header limit, counted from the
// accept; a keep-alive connection after its answer by the idle limit.
TEST(SlowClients, SilentAndIdleConnectionsAreClosedAtTheirLimits) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  opts.crowded_idle_timeout = 0ms;
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  Client silent(s.Port());
  Client idle(s.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("\r\n\r\nok"));
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
}

// With more than half the slots taken, connections idle past the crowded limit are closed,
// long before the ordinary limits would.
TEST(SlowClients, CrowdedServerClosesIdleConnectionsEarly) {
  ServerOptions opts;
  opts.read_header_timeout = 60s;
  opts.idle_timeout = 60s;
  opts.crowded_idle_timeout = 200ms;
  opts.max_connections = 6;
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  Client idle(s.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("\r\n\r\nok"));
  // Five of six slots: the two idle the longest go before the count is down to half.
  Client silent1(s.Port()), silent2(s.Port()), silent3(s.Port()), silent4(s.Port());
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  EXPECT_TRUE(silent1.ClosedByPeer(5s));
}

// At the cap a new connection closes the one idle the longest instead of waiting; a
// connection serving a request is never closed for room: with every slot busy, a new one
// waits until an answer is done.
TEST(SlowClients, AtTheCapTheOldestIdleConnectionMakesRoom) {
  ServerOptions opts;
  opts.read_header_timeout = 60s;
  opts.idle_timeout = 60s;
  opts.crowded_idle_timeout = 60s;
  opts.max_connections = 3;
  opts.worker_threads = 4;
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          while (!release) std::this_thread::sleep_for(1ms);
        }
        w.Write("ok");
      },
      opts);
  auto send = [](Client& c, std::string_view path) {
    return c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
  };
  auto answered = [](Client& c) { return c.ReadResponse().ends_with("\r\n\r\nok"); };
  // Accepted in this order; the idle one's answer ends after both silent ones were accepted.
  Client oldest(s.Port());
  Client silent(s.Port());
  Client idle(s.Port());
  send(idle, "/");
  ASSERT_TRUE(answered(idle));

  Client fresh(s.Port());
  send(fresh, "/login");
  EXPECT_TRUE(answered(fresh)) << "a fresh connection is served at the cap";
  EXPECT_TRUE(oldest.ClosedByPeer(5s)) << "the connection silent since its accept made room";
  Client second(s.Port());
  send(second, "/login");
  EXPECT_TRUE(answered(second));
  EXPECT_TRUE(silent.ClosedByPeer(5s)) << "then the next one idle the longest";

  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(s.Port()));
    send(*busy.back(), "/hold");
  }
  ASSERT_TRUE(eventually([&] { return holding == 3; }, 5s));
  Client waiting(s.Port());
  send(waiting, "/login");
  release = true;
  for (auto& b : busy) EXPECT_TRUE(answered(*b)) << "a busy connection is not closed for room";
  EXPECT_TRUE(answered(waiting)) << "the waiting connection is served once a slot is idle";
}

// The budget closes readers by their rate, never by the size of what waits for them: readers
// taking answers many times the budget at full speed get them whole, also at once.
TEST(SlowClients, ReadersKeepingUpGetAnswersLargerThanTheMemoryCap) {
  const std::string big(8 << 20, 'z');
  ServerOptions opts;
  opts.max_pending_answer_bytes = 1 << 20;
  opts.answer_rate_grace = 200ms;
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Length", std::to_string(big.size()));
        w.WriteOwned(big);
      },
      opts);
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&] {
      Client c(s.Port());
      c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      if (c.ReadAll().ends_with("\r\n\r\n" + big)) ++whole;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(whole, 6);
}

}  // namespace
}  // namespace orvex::http
