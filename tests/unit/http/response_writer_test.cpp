// The answer's hand-over from the handler thread to the connection: framing and backpressure.
#include "http/response_writer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvex::http::internal {
namespace {

using namespace std::chrono_literals;

// The kernel's state of thread `tid` of this process: 'S' while it sleeps (a condition wait),
// 'R' while it runs or may run.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Drains a stream like the connection does, without a socket.
std::string drain(ResponseStream& s) {
  // Pops until nothing is queued and does not wait for more, so the writer has to be finished
  // first.
  std::string out;
  while (auto p = s.TryPop()) {
    out.append(p->Data());
    s.Release(p->HeldBytes());
  }
  return out;
}

TEST(ConnWriter, FinishedAnswerGoesOverWholeWithItsLength) {
  // Adds up the changes the stream reports: up when bytes are queued, down when they are released.
  std::int64_t held = 0;
  ResponseStream s(1 << 20, [] {}, [&](std::int64_t d) { held += d; });
  std::atomic<bool> stopping{false};
  Request r = NewRequest("GET", "/");
  ConnWriter w(s, r, true, stopping);
  w.Header().Set("Content-Type", "text/plain");
  w.Write("hello ");
  w.Write("world");
  // Both short writes are still buffered here, so the total of 6 + 5 = 11 bytes is known and no
  // chunking is needed.
  w.Finish(false);
  auto piece = s.TryPop();
  ASSERT_TRUE(piece.has_value());
  EXPECT_FALSE(s.TryPop().has_value()) << "one piece";
  std::string wire(piece->Data());
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
  EXPECT_NE(wire.find("Content-Length: 11\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\nhello world"));
  EXPECT_EQ(held, static_cast<std::int64_t>(wire.size())) << "held until the connection wrote it";
  // Popping alone does not give the bytes back; only this call brings the count to zero.
  s.Release(piece->HeldBytes());
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(s.Ended());
  EXPECT_TRUE(s.KeepAlive());
}

TEST(ConnWriter, OwnedPageGoesOutFromItsOwnStringOnlyWithADeclaredLength) {
  std::atomic<bool> stopping{false};
  Request r = NewRequest("GET", "/");
  const std::string page(300000, 'p');
  {
    ResponseStream s(1 << 20, [] {}, nullptr);
    ConnWriter w(s, r, true, stopping);
    w.Header().Set("Content-Length", std::to_string(page.size()));
    std::string owned = page;
    // Taken before the move. A string this long lives on the heap, so moving it keeps the address;
    // a short one could be stored inline and would change it.
    const char* bytes = owned.data();
    EXPECT_TRUE(w.WriteOwned(std::move(owned)));
    w.Finish(false);
    auto head = s.TryPop();
    auto body = s.TryPop();
    ASSERT_TRUE(head && body);
    EXPECT_TRUE(head->Data().ends_with("\r\n\r\n"));
    EXPECT_EQ(body->Data().data(), bytes) << "sent without a copy";
    EXPECT_EQ(body->Data(), page);
    EXPECT_TRUE(s.KeepAlive());
  }
  {
    // Without a length the page is framed as chunks like any other write.
    ResponseStream s(1 << 20, [] {}, nullptr);
    ConnWriter w(s, r, true, stopping);
    EXPECT_TRUE(w.WriteOwned(page));
    w.Finish(false);
    std::string wire = drain(s);
    EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The page forms a single chunk: 300000 is 493e0 in hex, followed by the data and the closing
    // zero chunk.
    EXPECT_NE(wire.find(fmt::format("\r\n{:x}\r\n{}\r\n0\r\n\r\n", page.size(), page)), std::string::npos);
  }
}

TEST(ConnWriter, ForcedCloseAndCutAnswersEndTheConnection) {
  std::atomic<bool> stopping{false};
  Request r = NewRequest("GET", "/");
  {
    ResponseStream s(1 << 20, [] {}, nullptr);
    ConnWriter w(s, r, true, stopping);
    w.Write("x");
    // The single byte has not been sent yet, so the header can still announce the close.
    w.Finish(/*force_close=*/true);
    EXPECT_NE(drain(s).find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(s.KeepAlive());
  }
  {
    ResponseStream s(1 << 20, [] {}, nullptr);
    ConnWriter w(s, r, true, stopping);
    w.Write(std::string(100000, 'x'));  // streaming has begun
    // Part of the answer is already out and cannot be taken back. Leaving off the last chunk is
    // what shows the client that the body is incomplete, and the connection cannot be reused.
    EXPECT_FALSE(w.Abort());
    w.Finish(false);
    std::string wire = drain(s);
    EXPECT_FALSE(wire.ends_with("0\r\n\r\n")) << "no last chunk";
    EXPECT_FALSE(s.KeepAlive());
  }
}

TEST(ResponseStream, ProducerWaitsForTheReaderAndStopsWhenItIsGone) {
  std::atomic<int> wakes{0};
  ResponseStream s(64, [&] { ++wakes; }, nullptr);
  EXPECT_FALSE(s.TryPop().has_value());  // asks to be woken
  ASSERT_TRUE(s.Push(OutPiece::Bytes(std::string(100, 'a'))));
  EXPECT_EQ(wakes, 1);
  std::atomic<bool> second_pushed{false};
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_after_release{false};
  std::atomic<pid_t> producer_tid{0};
  std::thread producer([&] {
    producer_tid = ::gettid();
    second_pushed = s.Push(OutPiece::Bytes("b"));  // over capacity: waits for the reader
    returned_after_release = released.load();
    returned = true;
  });
  // The reader takes nothing until the push has either returned (which it must not) or is
  // seen asleep inside it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!returned && !(producer_tid != 0 && threadState(producer_tid) == 'S') &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(returned) << "a push over the capacity returned without the reader";
  auto first = s.TryPop();
  ASSERT_TRUE(first.has_value());
  released = true;
  s.Release(first->HeldBytes());
  producer.join();
  EXPECT_TRUE(second_pushed);
  EXPECT_TRUE(returned_after_release) << "the producer waits while the queue is full";

  // The reader goes away while the producer waits: the push fails instead of hanging.
  std::atomic<int> result{-1};
  ASSERT_TRUE(s.Push(OutPiece::Bytes(std::string(100, 'c')))) << "one byte queued: under the capacity";
  std::thread blocked([&] { result = s.Push(OutPiece::Bytes("d")) ? 1 : 0; });
  s.Close();
  blocked.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(s.Push(OutPiece::Bytes("e")));
}

}  // namespace
}  // namespace orvex::http::internal
