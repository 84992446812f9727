#pragma once
// One HTTP/1.x connection: the coroutine that reads a request header, checks its framing,
// builds the Request, receives the whole body, lets a worker run the handler and writes the
// answer, request after request. Internal to the http module; the Server accepts sockets
// and hands each to ServeConnection.
//
// Every wait on the client has a deadline: the first header must be complete within the
// header limit from the accept, a keep-alive connection waits for its next request within the
// idle limit and that header must then be complete within the header limit from its first
// byte; a body or an answer that moves no byte within the progress limit ends the connection,
// and so does a body slower than the minimum rate over the rate window. The server closes
// idle connections earlier when it is crowded (server.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/http.h"
#include "http/internal.h"
#include "http/worker_pool.h"

namespace orvex::http::internal {

// What a request header says about its body, or why it is refused (status 400, 431, 505 or
// 417 with its text; the connection closes after that answer).
struct Framing {
  int status = 0;
  std::string error;        // the answer's body when refused
  bool chunked = false;
  std::int64_t length = 0;  // Content-Length (0 when absent); unused when chunked
};

// A parsed header: the Request (no body yet) and its framing.
struct ParsedHeader {
  Framing framing;
  Request request;
  bool keep_alive = false;
  bool expect_continue = false;
};

// The pre-scan of bytes arriving for a request header: finds the empty line that ends it and
// refuses a bare LF (proxies end lines differently) and a header over kMaxHeaderBytes. Blank
// lines before the request line are the caller's to drop. `scanned` is where the previous call
// on the same growing bytes stopped (0 at first); the scan goes on from there.
struct HeaderScan {
  enum class Outcome { NeedMore, Complete, BareLF, TooLarge } outcome = Outcome::NeedMore;
  std::size_t length = 0;   // Complete: the header's bytes, empty line included
  std::size_t scanned = 0;  // NeedMore: where the next call goes on
};
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // request line and header fields
HeaderScan ScanHeader(std::string_view data, std::size_t scanned);

// Parses the raw header (request line to the empty line, CRLF line ends), checks the framing
// the strict way (anything a proxy in front could read differently is refused) and builds the
// request. `remote` is the peer's "ip:port".
ParsedHeader ParseHeader(std::string_view raw, std::string remote);

// Decodes a chunked body. Chunk extensions and trailer fields are read and dropped, each
// capped, so a client cannot make the server buffer them without end.
class ChunkedDecoder {
 public:
  static constexpr std::size_t kMaxExtensionBytes = 4 * 1024;
  static constexpr std::size_t kMaxTrailerBytes = 8 * 1024;

  // Consumes what it can of `in`, passing chunk data to `data` (which returns false to stop);
  // returns the number of bytes consumed. Bytes after the body's end are left alone.
  std::size_t Feed(std::string_view in, const std::function<bool(std::string_view)>& data);
  bool Done() const { return state_ == State::Done; }
  bool Bad() const { return state_ == State::Bad; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Bad };
  State state_ = State::Size;
  std::string line_;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// The body of one request read against its limit: the bytes go into memory, or through the
// multipart parser for uploads, and reading stops at the first byte over the limit or the first
// malformed one. It never touches the socket: the connection feeds it what it has buffered, in
// whatever pieces the network gave, and the outcome is the same however the bytes were cut.
class BodyIntake {
 public:
  enum class Progress {
    NeedMore,  // feed more bytes
    Complete,  // the whole body is taken; bytes after it are left alone
    Cut,       // over the limit or refused by the multipart parser: the rest stays unread
    Bad,       // malformed chunked framing: the connection cannot go on
  };

  // `length` is the declared Content-Length (ignored when `chunked`). `parser` is the upload's
  // parser, or nullptr with `parse_error` set when it could not be made; both empty for a
  // body that goes into memory.
  BodyIntake(std::int64_t limit, bool chunked, std::int64_t length,
             std::unique_ptr<MultipartParser> parser, std::optional<orvex::Error> parse_error);
  ~BodyIntake();
  BodyIntake(const BodyIntake&) = delete;
  BodyIntake& operator=(const BodyIntake&) = delete;

  // Refuses the upload before any byte is read (the connection's admission rule): Cut.
  void Refuse(orvex::Error why);
  // What holds before any byte: Complete without a body, Cut for a declared length over the
  // limit (refused unread) or a refused upload, else NeedMore.
  Progress Start();
  // Takes what it can from the front of `data` and returns how many bytes it used.
  std::size_t Feed(std::string_view data);
  Progress State() const { return state_; }
  // Hands the body to `req`: the bytes read (failing on read as too large when cut at the
  // limit), or the multipart form or the reason it failed. Once, after the reading ended.
  void AttachTo(Request& req);

 private:
  bool take(std::string_view bytes);

  const std::int64_t limit_;
  const bool chunked_;
  std::int64_t left_;  // of a declared length
  std::unique_ptr<MultipartParser> parser_;
  std::optional<orvex::Error> parse_error_;
  const bool multipart_;
  ChunkedDecoder chunks_;
  std::string memory_;
  std::int64_t total_ = 0;
  bool over_ = false;
  Progress state_ = Progress::NeedMore;
};

// The minimum-rate rule for bodies: at least `min_rate` bytes per second averaged over any
// `window`, counted from the body's start.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(std::int64_t min_rate, std::chrono::milliseconds window, Clock::time_point start);
  void Add(Clock::time_point now, std::int64_t bytes);
  // The moment the rate falls below the minimum unless more bytes come before.
  Clock::time_point Deadline() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t bytes;
  };
  std::int64_t need_;  // bytes per window
  std::chrono::milliseconds window_;
  Clock::time_point start_;
  std::deque<Sample> samples_;
};

struct Conn;

// What the connections need from their server.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual const ServerOptions& Options() const = 0;
  virtual const Handler& RootHandler() const = 0;
  virtual WorkerPool& Workers() = 0;
  virtual const std::atomic<bool>& Stopping() const = 0;
  // Between a request's first byte and the end of its answer (graceful stop waits for it).
  virtual void SetActive(Conn& c, bool active) = 0;
  // The bytes held for the connection's answer changed by `delta`.
  virtual void Held(Conn& c, std::int64_t delta) = 0;
};

struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s);
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::asio::steady_timer signal;  // woken when the handler hands over answer bytes
  std::string remote;
  // Guarded by the server's mutex.
  bool active = false;
  bool closed = false;
  bool evicted = false;  // closed by the server to make room (idle while crowded or at the cap)
  // Steady-clock time since which the connection waits for a request without a byte of it
  // (the accept, or the end of the previous answer); meaningful while not active.
  std::int64_t idle_since_ns = 0;
  // Closed for holding answer bytes over the memory cap; only the shedder, which runs one
  // round at a time, reads and sets it.
  bool shed = false;
  // Answer bytes held in memory for this connection, and when its reader last took bytes or,
  // if later, when bytes began to wait for it (steady clock).
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> last_progress_ns{0};
  // The bytes the reader took of its current answer, and the mark the shedder measures the
  // reader's recent rate from (when, and how many bytes had gone by then; the answer's start at
  // first). The rate over the time since the mark decides whether the memory budget closes it.
  std::atomic<std::int64_t> answer_sent{0};
  std::atomic<std::int64_t> answer_mark_ns{0};
  std::atomic<std::int64_t> answer_mark_sent{0};
};

// Serves requests on `c` until it closes; the socket is left to the caller to close.
boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> c, ConnHost& host);

}  // namespace orvex::http::internal
