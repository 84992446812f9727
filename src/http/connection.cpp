// The connection coroutine: readHeader, the framing check, buildRequest, readBody,
// runHandler and writeResponse, one request after the other on the connection's strand.
#include "http/connection.h"

#include <cctype>
#include <limits>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/files.h"
#include "common/log.h"
#include "http/internal.h"
#include "http/response_writer.h"

namespace orvex::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadPiece = 64 * 1024;       // bytes asked of the socket at a time
constexpr std::size_t kKeptBuffer = 16 * 1024;      // buffer kept by an idle connection
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kErrorWriteTime = std::chrono::seconds(5);
// The reply when a handler throws; what it threw goes to the log.
constexpr std::string_view kHandlerFailed = "Interner Fehler: die Anfrage wurde abgebrochen";

Framing refuse(int status, std::string error) {
  Framing f;
  f.status = status;
  f.error = std::move(error);
  return f;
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
  auto decoded = Unescape(path_part, false);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  if (EscapePath(r.path) != path_part) r.raw_path = std::string(path_part);
  if (has_query) r.raw_query = std::string(query_part);
  return true;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The connection's buffer as text.
std::string_view buffered(const Conn& c) {
  return std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
}

}  // namespace

// ---- framing ----

HeaderScan ScanHeader(std::string_view data, std::size_t scanned) {
  HeaderScan out;
  for (std::size_t i = scanned; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i == 0 || data[i - 1] != '\r') {
      out.outcome = HeaderScan::Outcome::BareLF;
      return out;
    }
    if (i >= 3 && data.substr(i - 3, 4) == "\r\n\r\n") {
      out.length = i + 1;
      break;
    }
  }
  if (out.length > kMaxHeaderBytes || (out.length == 0 && data.size() > kMaxHeaderBytes)) {
    out.outcome = HeaderScan::Outcome::TooLarge;
    return out;
  }
  if (out.length > 0) {
    out.outcome = HeaderScan::Outcome::Complete;
    return out;
  }
  out.scanned = data.size();
  return out;
}

ParsedHeader ParseHeader(std::string_view raw, std::string remote) {
  ParsedHeader out;
  // A line that starts with a blank continues the previous field (obs-fold). Proxies join
  // such lines differently, so the request is refused.
  for (std::size_t at = raw.find("\r\n"); at != std::string_view::npos && at + 2 < raw.size();
       at = raw.find("\r\n", at + 2)) {
    char next = raw[at + 2];
    if (next == ' ' || next == '\t') {
      out.framing = refuse(400, "400 Bad Request");
      return out;
    }
  }
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
  parser.body_limit(boost::none);  // the body's limits are ours, by its type
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(raw.data(), raw.size()), ec);
  if (ec == bhttp::error::need_more) ec = {};
  if (ec || !parser.is_header_done()) {
    out.framing = refuse(400, "400 Bad Request");
    return out;
  }
  const auto& h = parser.get();

  int cl_count = 0;
  bool cl_bad = false;
  std::int64_t cl_value = 0;
  int te_count = 0;
  bool te_chunked_only = true;
  int host_count = 0;
  for (const auto& f : h) {
    std::string_view v = TrimOWS(std::string_view(f.value().data(), f.value().size()));
    if (f.name() == bhttp::field::content_length) {
      ++cl_count;
      if (v.empty() || v.size() > 18) cl_bad = true;
      for (char ch : v)
        if (ch < '0' || ch > '9') cl_bad = true;
      if (!cl_bad) cl_value = std::stoll(std::string(v));
    } else if (f.name() == bhttp::field::transfer_encoding) {
      ++te_count;
      // Only a plain "chunked": "identity, chunked" or "gzip, chunked" would be read one way
      // by us and another way by some proxy.
      if (!EqualFold(v, "chunked")) te_chunked_only = false;
    } else if (f.name() == bhttp::field::host) {
      ++host_count;
    }
  }
  if (h.version() >= 20 || h.version() < 10) {
    out.framing = refuse(505, "505 HTTP Version Not Supported");
    return out;
  }
  const bool http11 = h.version() >= 11;
  // Transfer-Encoding is HTTP/1.1's; on 1.0 the framing is taken as faulty.
  if (cl_count > 1 || cl_bad || (te_count > 0 && (cl_count > 0 || te_count > 1 || !te_chunked_only || !http11)) ||
      host_count > 1) {
    out.framing = refuse(400, "400 Bad Request");
    return out;
  }
  if (http11 && host_count == 0) {
    out.framing = refuse(400, "400 Bad Request: missing required Host header");
    return out;
  }

  Request& req = out.request;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.version = http11 ? 11 : 10;
  for (const auto& f : h) req.headers.Add(f.name_string(), f.value());
  req.host = req.headers.Get("Host");
  req.remote_addr = std::move(remote);
  if (!splitTarget(req.target, req)) {
    out.framing = refuse(400, "400 Bad Request");
    return out;
  }
  out.framing.chunked = te_count > 0;
  out.framing.length = out.framing.chunked ? 0 : cl_value;
  req.content_length = out.framing.chunked ? -1 : cl_value;

  std::string expect = req.headers.Get("Expect");
  if (!expect.empty()) {
    if (http11 && EqualFold(expect, "100-continue")) {
      out.expect_continue = true;
    } else {
      out.framing = refuse(417, "");
      return out;
    }
  }
  std::string conn_hdr = req.headers.Get("Connection");
  out.keep_alive = http11 ? !HasToken(conn_hdr, "close") : HasToken(conn_hdr, "keep-alive");
  return out;
}

// ---- chunked bodies ----

std::size_t ChunkedDecoder::Feed(std::string_view in, const std::function<bool(std::string_view)>& data) {
  std::size_t used = 0;
  auto bad = [&] {
    state_ = State::Bad;
    return used;
  };
  while (used < in.size()) {
    switch (state_) {
      case State::Size:
      case State::Trailer: {
        // A line up to CRLF; a bare LF is refused.
        std::size_t lf = in.find('\n', used);
        std::string_view part = in.substr(used, lf == std::string_view::npos ? in.size() - used : lf - used + 1);
        line_.append(part);
        used += part.size();
        std::size_t cap = state_ == State::Size ? 16 + kMaxExtensionBytes + 2 : kMaxTrailerBytes - trailer_bytes_;
        if (line_.size() > cap) return bad();
        if (lf == std::string_view::npos) return used;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return bad();
        std::string_view line(line_.data(), line_.size() - 2);
        if (state_ == State::Trailer) {
          trailer_bytes_ += line_.size();
          if (trailer_bytes_ > kMaxTrailerBytes) return bad();
          if (line.empty()) {
            state_ = State::Done;
            line_.clear();
            return used;
          }
          if (line.find(':') == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return bad();
          line_.clear();
          continue;
        }
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
          if (digits == 15) return bad();  // sizes beyond 2^60 are nobody's upload
          char ch = line[digits];
          size = size * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(ch))
                                                            ? ch - '0'
                                                            : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10);
          ++digits;
        }
        if (digits == 0) return bad();
        std::string_view ext = line.substr(digits);
        std::size_t blanks = 0;
        while (blanks < ext.size() && (ext[blanks] == ' ' || ext[blanks] == '\t')) ++blanks;
        if (!ext.empty() && (blanks == ext.size() || ext[blanks] != ';')) return bad();
        if (ext.size() > kMaxExtensionBytes) return bad();
        line_.clear();
        left_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        continue;
      }
      case State::Data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - used));
        if (!data(in.substr(used, n))) return used + n;
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::DataEnd;
        continue;
      }
      case State::DataEnd: {
        line_.push_back(in[used++]);
        if (line_.size() < 2) continue;
        if (line_ != "\r\n") return bad();
        line_.clear();
        state_ = State::Size;
        continue;
      }
      case State::Done:
      case State::Bad: return used;
    }
  }
  return used;
}

// ---- minimum body rate ----

RateWindow::RateWindow(std::int64_t min_rate, std::chrono::milliseconds window, Clock::time_point start)
    : need_(min_rate * window.count() / 1000), window_(window), start_(start) {}

void RateWindow::Add(Clock::time_point now, std::int64_t bytes) {
  while (!samples_.empty() && samples_.front().at <= now - window_) samples_.pop_front();
  // Samples closer than a thirtieth of the window merge: the list stays short at any rate.
  if (!samples_.empty() && now - samples_.back().at < window_ / 30) {
    samples_.back().bytes += bytes;
    samples_.back().at = now;
  } else {
    samples_.push_back({now, bytes});
  }
}

RateWindow::Clock::time_point RateWindow::Deadline() const {
  if (need_ <= 0) return Clock::time_point::max();
  // The bytes inside the window only shrink as time passes without new ones: the deadline is
  // the first moment (not before one window from the start) at which they fall short.
  std::int64_t in_window = 0;
  for (const auto& s : samples_) in_window += s.bytes;
  Clock::time_point candidate = start_ + window_;
  for (const auto& s : samples_) {
    if (s.at + window_ > candidate) {
      if (in_window < need_) return candidate;
      candidate = s.at + window_;
    }
    in_window -= s.bytes;
  }
  return candidate;
}

// ---- the connection ----

Conn::Conn(tcp::socket s) : stream(std::move(s)), signal(stream.get_executor()), idle_since_ns(nowNs()) {}

namespace {

enum class HeaderOutcome { Ready, Closed, Refused };

class Session {
 public:
  Session(std::shared_ptr<Conn> c, ConnHost& host) : c_(std::move(c)), host_(host), opts_(host.Options()) {}

  awaitable<void> Run() {
    boost::system::error_code ec;
    if (auto ep = c_->stream.socket().remote_endpoint(ec); !ec) c_->remote = endpointText(ep);
    for (bool first = true;; first = false) {
      if (host_.Stopping()) co_return;
      host_.SetActive(*c_, false);
      // An idle connection gives a large buffer back.
      if (c_->buffer.size() == 0 && c_->buffer.capacity() > kKeptBuffer) c_->buffer = beast::flat_buffer();
      std::size_t header_len = 0;
      if (co_await readHeader(header_len, first) != HeaderOutcome::Ready) co_return;
      std::string raw(buffered(*c_).substr(0, header_len));
      c_->buffer.consume(header_len);
      ParsedHeader parsed = ParseHeader(raw, c_->remote);
      if (parsed.framing.status != 0) {
        co_await writeAndClose(parsed.framing.status, parsed.framing.error);
        co_return;
      }
      if (host_.Stopping()) parsed.keep_alive = false;
      auto ex = std::make_shared<Exchange>(c_, host_, std::move(parsed.request), parsed.keep_alive);
      BodyOutcome body = co_await readBody(ex->req, parsed.framing, parsed.expect_continue);
      if (body == BodyOutcome::Lost) co_return;
      if (body == BodyOutcome::Bad) {
        co_await writeAndClose(400, "400 Bad Request");
        co_return;
      }
      const bool rest_unread = body == BodyOutcome::Cut;
      runHandler(ex, rest_unread);
      bool keep = co_await writeResponse(ex->stream);
      ex.reset();  // temporary upload files go now (unless the handler's task still holds them)
      if (rest_unread) {
        co_await linger();
        co_return;
      }
      if (!keep) co_return;
    }
  }

 private:
  enum class BodyOutcome { Complete, Cut, Lost, Bad };

  // A request on its way through the handler: the request, the answer's stream and writer.
  struct Exchange {
    Exchange(std::shared_ptr<Conn> conn, ConnHost& host, Request r, bool keep_alive)
        : keep_conn(std::move(conn)),
          req(std::move(r)),
          stream(kStreamQueueBytes, wakeOf(keep_conn),
                 [&host, raw = keep_conn.get()](std::int64_t d) {
                   // An answer starts waiting now: its reader is not behind for the time
                   // since the connection's last answer (or, on a new one, since ever).
                   if (d > 0 && raw->held == 0) {
                     const std::int64_t now = nowNs();
                     raw->last_progress_ns = now;
                     raw->answer_sent = 0;
                     raw->answer_mark_sent = 0;
                     raw->answer_mark_ns = now;
                   }
                   host.Held(*raw, d);
                 }),
          writer(stream, req, keep_alive, host.Stopping()) {}
    static std::function<void()> wakeOf(const std::shared_ptr<Conn>& conn) {
      return [weak = std::weak_ptr<Conn>(conn)] {
        if (auto c = weak.lock()) asio::post(c->stream.get_executor(), [c] { c->signal.cancel(); });
      };
    }
    std::shared_ptr<Conn> keep_conn;  // first in, last out: the stream reports to it to the end
    Request req;
    ResponseStream stream;
    ConnWriter writer;
  };

  static std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
  }

  // Reads a request header. The first must be complete within the header limit from the
  // accept (a silent client is closed like a slow one); a later one is awaited within the idle
  // limit (none when zero) and must then be complete within the header limit from its first
  // byte.
  awaitable<HeaderOutcome> readHeader(std::size_t& header_len, bool first) {
    if (first) {
      c_->stream.expires_after(opts_.read_header_timeout);
    } else if (opts_.idle_timeout.count() > 0) {
      c_->stream.expires_after(opts_.idle_timeout);
    } else {
      c_->stream.expires_never();
    }
    std::size_t scanned = 0;
    bool started = false;
    for (;;) {
      std::string_view data = buffered(*c_);
      // Blank lines before a request line are tolerated.
      std::size_t lead = 0;
      while (data.substr(lead).starts_with("\r\n")) lead += 2;
      if (lead > 0) {
        c_->buffer.consume(lead);
        scanned = 0;
        continue;
      }
      if (!data.empty() && !started) {
        started = true;
        host_.SetActive(*c_, true);
        if (!first) c_->stream.expires_after(opts_.read_header_timeout);
      }
      const HeaderScan scan = ScanHeader(data, scanned);
      switch (scan.outcome) {
        case HeaderScan::Outcome::BareLF:
          co_await writeAndClose(400, "400 Bad Request");
          co_return HeaderOutcome::Refused;
        case HeaderScan::Outcome::TooLarge:
          co_await writeAndClose(431, "431 Request Header Fields Too Large");
          co_return HeaderOutcome::Refused;
        case HeaderScan::Outcome::Complete:
          header_len = scan.length;
          c_->stream.expires_never();
          co_return HeaderOutcome::Ready;
        case HeaderScan::Outcome::NeedMore: break;
      }
      scanned = scan.scanned;
      auto [ec, n] = co_await c_->stream.async_read_some(c_->buffer.prepare(16384), kTuple);
      if (ec) co_return HeaderOutcome::Closed;  // timeout, reset, end of stream, or a stop
      c_->buffer.commit(n);
    }
  }

  // Receives the whole body before the handler runs: into memory, or through the multipart
  // parser for uploads. A body over its limit is cut at the limit (the handler sees the
  // failure when it reads); the rest is not read.
  awaitable<BodyOutcome> readBody(Request& req, const Framing& framing, bool expect_continue) {
    const std::string ct = req.headers.Get("Content-Type");
    const std::string mt = MediaType(ct);
    const bool multipart = mt == "multipart/form-data";
    const BodyLimits& limits = opts_.body_limits;
    std::int64_t limit = multipart ? limits.multipart : mt == "application/json" ? limits.json : limits.form;
    if (opts_.route_body_limit) {
      const std::int64_t route = opts_.route_body_limit(req);
      if (route >= 0) limit = std::min(limit, route);
    }

    std::unique_ptr<MultipartParser> parser;
    std::optional<orvex::Error> parse_error;
    if (multipart) {
      auto p = MultipartParser::New(ct, limits.multipart_memory, opts_.upload_dir);
      if (p) {
        parser = std::move(*p);
      } else {
        parse_error = p.error();
      }
    }
    BodyIntake body(limit, framing.chunked, framing.length, std::move(parser), std::move(parse_error));
    BodyIntake::Progress progress = body.Start();
    if (progress == BodyIntake::Progress::NeedMore && multipart && opts_.admit_upload && !opts_.admit_upload(req)) {
      body.Refuse(orvex::Error("http: upload not admitted"));
      progress = body.State();
    }
    if (progress != BodyIntake::Progress::NeedMore) {
      body.AttachTo(req);
      co_return progress == BodyIntake::Progress::Complete ? BodyOutcome::Complete : BodyOutcome::Cut;
    }
    if (expect_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await writeAll(kContinue)) co_return BodyOutcome::Lost;
    }

    const auto start = Clock::now();
    RateWindow rate(opts_.min_body_rate, opts_.rate_window, start);
    for (;;) {
      // Hand on what is buffered.
      c_->buffer.consume(body.Feed(buffered(*c_)));
      if (body.State() == BodyIntake::Progress::Bad) co_return BodyOutcome::Bad;
      if (body.State() == BodyIntake::Progress::Complete) break;
      if (body.State() == BodyIntake::Progress::Cut) {
        body.AttachTo(req);
        co_return BodyOutcome::Cut;
      }
      // Wait for more: no longer than the progress limit, nor past the rate's deadline.
      auto now = Clock::now();
      auto wait = std::min<Clock::duration>(opts_.progress_timeout, rate.Deadline() - now);
      if (wait <= Clock::duration::zero()) co_return BodyOutcome::Lost;
      c_->stream.expires_after(wait);
      auto [ec, n] = co_await c_->stream.async_read_some(c_->buffer.prepare(kReadPiece), kTuple);
      if (ec) co_return BodyOutcome::Lost;  // the deadline, the client's end, or a stop
      c_->buffer.commit(n);
      rate.Add(Clock::now(), static_cast<std::int64_t>(n));
    }
    c_->stream.expires_never();
    body.AttachTo(req);
    co_return BodyOutcome::Complete;
  }

  // The handler runs on a worker; its answer comes back through the exchange's stream.
  void runHandler(std::shared_ptr<Exchange> ex, bool rest_unread) {
    const Handler& handler = host_.RootHandler();
    host_.Workers().Submit([ex = std::move(ex), &handler, rest_unread]() mutable {
      ConnWriter& w = ex->writer;
      try {
        handler(w, ex->req);
      } catch (const std::exception& e) {
        Logf("HTTP: Anfrage von {} mit Ausnahme abgebrochen: {}", ex->req.remote_addr, e.what());
        if (!w.HeaderSent()) {
          w.ResetForError();
          Error(w, kHandlerFailed, 500);
        } else {
          w.Abort();
        }
      } catch (...) {
        Logf("HTTP: Anfrage von {} mit unbekannter Ausnahme abgebrochen", ex->req.remote_addr);
        if (!w.HeaderSent()) {
          w.ResetForError();
          Error(w, kHandlerFailed, 500);
        } else {
          w.Abort();
        }
      }
      w.Finish(rest_unread);
    });
  }

  // Writes the answer's pieces as they come, until the handler has ended it. True when the
  // connection may serve another request.
  awaitable<bool> writeResponse(ResponseStream& stream) {
    bool broken = false;
    std::string file_buf;
    for (;;) {
      std::optional<OutPiece> piece = stream.TryPop();
      if (!piece) {
        if (stream.Ended()) break;
        c_->signal.expires_at(asio::steady_timer::time_point::max());
        co_await c_->signal.async_wait(kTuple);
        // Closed by the end of a stop while the handler still works: the coroutine ends now
        // and the handler's next piece finds the stream closed.
        if (!c_->stream.socket().is_open()) {
          stream.Close();
          co_return false;
        }
        continue;
      }
      if (!broken) {
        bool ok = piece->IsFile() ? co_await writeFile(*piece, file_buf) : co_await writeAll(piece->Data());
        if (!ok) {
          broken = true;
          stream.Close();  // the handler's next Push fails; it ends on its own
        }
      }
      stream.Release(piece->HeldBytes());
    }
    c_->stream.expires_never();
    co_return !broken && stream.KeepAlive();
  }

  // Writes all of `data`; each write must make progress within the progress limit.
  awaitable<bool> writeAll(std::string_view data) {
    while (!data.empty()) {
      c_->stream.expires_after(opts_.progress_timeout);
      auto [ec, n] = co_await c_->stream.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
      if (ec) co_return false;
      c_->last_progress_ns = nowNs();
      c_->answer_sent += static_cast<std::int64_t>(n);
      data.remove_prefix(n);
    }
    co_return true;
  }

  // Sends a file range: read a piece, write it, on the connection's strand.
  awaitable<bool> writeFile(const OutPiece& piece, std::string& buf) {
    buf.resize(kReadPiece);
    std::int64_t off = piece.Offset();
    std::int64_t left = piece.Length();
    while (left > 0) {
      auto n = files::ReadAt(piece.Fd(), buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kReadPiece)), off);
      if (!n || *n == 0) co_return false;  // the file shrank: the answer cannot be completed
      if (!co_await writeAll(std::string_view(buf.data(), *n))) co_return false;
      off += static_cast<std::int64_t>(*n);
      left -= static_cast<std::int64_t>(*n);
    }
    co_return true;
  }

  awaitable<void> writeAndClose(int status, std::string_view body) {
    std::string resp = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n{}",
        status,
        StatusText(status), body);
    c_->stream.expires_after(kErrorWriteTime);
    co_await asio::async_write(c_->stream, asio::buffer(resp), kTuple);
    co_await linger();
  }

  // Half-closes and discards what the client still sends for a moment, so that our answer
  // is not lost to a reset caused by unread data.
  awaitable<void> linger() {
    boost::system::error_code ec;
    c_->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c_->stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    for (;;) {
      auto [rec, n] = co_await c_->stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
  }

  std::shared_ptr<Conn> c_;
  ConnHost& host_;
  const ServerOptions& opts_;
};

}  // namespace

awaitable<void> ServeConnection(std::shared_ptr<Conn> c, ConnHost& host) {
  Session s(std::move(c), host);
  co_await s.Run();
}

}  // namespace orvex::http::internal
