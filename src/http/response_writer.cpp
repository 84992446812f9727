// The answer's way from the handler to the connection: framing in ConnWriter, the bounded
// hand-over in ResponseStream.
#include "http/response_writer.h"

#include <fmt/format.h>

#include "common/files.h"

namespace orvex::http::internal {
namespace {

constexpr std::size_t kResponseBuffer = 64 * 1024;  // body bytes held before streaming starts

// HTTP gives 1xx, 204 and 304 answers no body, so no body bytes or chunk framing may follow their
// header.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A line break inside a value would end the header line and start another, so each CR or LF
// becomes a blank.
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

}  // namespace

// ---- OutPiece ----

OutPiece OutPiece::Bytes(std::string b) {
  OutPiece p;
  p.owned_ = std::move(b);
  return p;
}

// Only the view is stored, so the bytes must stay valid until the piece has been sent or dropped.
OutPiece OutPiece::Static(std::string_view b) {
  OutPiece p;
  p.view_ = b;
  return p;
}

// The piece takes over the descriptor and closes it when destroyed.
OutPiece OutPiece::File(int fd, std::int64_t offset, std::int64_t length) {
  OutPiece p;
  p.fd_ = fd;
  p.offset_ = offset;
  p.length_ = length;
  return p;
}

// The source's descriptor becomes -1 so that only one piece closes it. Its string is cleared
// because a moved-from string may still hold something.
OutPiece::OutPiece(OutPiece&& o) noexcept
    : owned_(std::move(o.owned_)), view_(o.view_), fd_(std::exchange(o.fd_, -1)), offset_(o.offset_),
      length_(o.length_) {
  o.owned_.clear();
}

OutPiece& OutPiece::operator=(OutPiece&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) (void)files::Close(fd_);
    owned_ = std::move(o.owned_);
    o.owned_.clear();
    view_ = o.view_;
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    length_ = o.length_;
  }
  return *this;
}

OutPiece::~OutPiece() {
  if (fd_ >= 0) (void)files::Close(fd_);
}

// ---- ResponseStream ----

ResponseStream::ResponseStream(std::size_t capacity, std::function<void()> wake,
                               std::function<void(std::int64_t)> held)
    : capacity_(capacity), wake_(std::move(wake)), held_(std::move(held)) {}

// Gives back through held_ what is still counted, including pieces that were popped but not
// released.
ResponseStream::~ResponseStream() {
  std::lock_guard lock(mu_);
  if (queued_bytes_ > 0 && held_) held_(-static_cast<std::int64_t>(queued_bytes_));
}

bool ResponseStream::Push(OutPiece piece) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // Waits only while the queue is at or above capacity, so one piece may overshoot: with
    // capacity 100 and 99 queued, 500 bytes still go in, and the next Push waits until the count
    // is below 100. This lets a piece larger than the capacity through at all.
    space_.wait(lock, [&] { return closed_ || queued_bytes_ < capacity_; });
    if (closed_) return false;
    std::size_t held = piece.HeldBytes();
    queued_bytes_ += held;
    if (held > 0 && held_) held_(static_cast<std::int64_t>(held));
    queue_.push_back(std::move(piece));
    wake = std::exchange(waiting_, false);
  }
  // Called after the lock is released, so the woken reader can call TryPop without finding the
  // mutex held.
  if (wake) wake_();
  return true;
}

void ResponseStream::End(bool keep_alive, bool cut) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    keep_alive_ = keep_alive && !cut && !closed_;
    wake = std::exchange(waiting_, false);
  }
  if (wake) wake_();
}

// Popping does not lower queued_bytes_; Release does that, so bytes taken but not yet released
// still hold back the handler.
std::optional<OutPiece> ResponseStream::TryPop() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    OutPiece p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  // Set under the same lock as the check for an empty queue, so a Push or End cannot slip in
  // between and leave the reader asleep.
  if (!ended_) waiting_ = true;
  return std::nullopt;
}

bool ResponseStream::Ended() const {
  std::lock_guard lock(mu_);
  return ended_ && queue_.empty();
}

bool ResponseStream::KeepAlive() const {
  std::lock_guard lock(mu_);
  return keep_alive_;
}

void ResponseStream::Release(std::size_t held_bytes) {
  if (held_bytes == 0) return;
  {
    std::lock_guard lock(mu_);
    queued_bytes_ -= std::min(held_bytes, queued_bytes_);
    if (held_) held_(-static_cast<std::int64_t>(held_bytes));
  }
  space_.notify_all();
}

// Unblocks a waiting Push, which then returns false. The dropped pieces are destroyed after the
// lock is released, so closing their files does not hold up other threads.
void ResponseStream::Close() {
  std::deque<OutPiece> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    for (const auto& p : dropped) {
      queued_bytes_ -= std::min(p.HeldBytes(), queued_bytes_);
      if (p.HeldBytes() > 0 && held_) held_(-static_cast<std::int64_t>(p.HeldBytes()));
    }
  }
  space_.notify_all();
}

// ---- ConnWriter ----

ConnWriter::ConnWriter(ResponseStream& out, const Request& r, bool keep_alive, const std::atomic<bool>& stopping)
    : out_(out), stopping_(stopping), head_(r.method == "HEAD"), http10_(r.version == 10), keep_alive_(keep_alive) {}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = header_;
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // The whole text must be a non-negative number: 12 is accepted, while 12x or -1 is removed and
    // the body is framed as if no length had been given.
    if (end != nullptr && *end == '\0' && v >= 0) {
      declared_ = v;
    } else {
      sent_.Del("Content-Length");
    }
  }
}

bool ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (broken_ || cut_) return false;
  if (!bodyAllowed(status_)) return data.empty();
  // A write that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes are rejected but 2 are accepted.
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) return false;
  written_ += static_cast<std::int64_t>(data.size());
  if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
  // HEAD bytes are counted but not kept, which lets Finish state the length the body would have
  // had.
  if (head_) return true;
  if (!header_sent_ && buf_.empty() && data.size() >= kResponseBuffer) {
    // A large answer in one piece (a finished page): framed straight from the handler's
    // bytes instead of being staged in the buffer first, one copy of megabytes less.
    startStreaming();
    frame(data);
  } else if (!header_sent_) {
    buf_.append(data);
    if (buf_.size() < kResponseBuffer) return true;
    startStreaming();
    frame(buf_);
    buf_.clear();
    buf_.shrink_to_fit();
  } else {
    frame(data);
  }
  if (wire_.size() >= kResponseBuffer) flushWire();
  return !broken_;
}

bool ConnWriter::WriteOwned(std::string data) {
  // Small answers are staged as usual; only a declared length lets the string go out as it is.
  if (data.size() < kResponseBuffer || head_) return Write(data);
  if (sniff_.size() < 512) sniff_.append(std::string_view(data).substr(0, 512 - sniff_.size()));
  const auto length = static_cast<std::int64_t>(data.size());
  if (!directAllowed(length)) return Write(data);
  written_ += length;
  // Header and earlier bytes waiting in wire_ must be queued first, or the answer would go out in
  // the wrong order.
  if (!flushWire() || !out_.Push(OutPiece::Bytes(std::move(data)))) broken_ = true;
  return !broken_;
}

// Fixes the header now. Without a declared length, a body is then chunked, or ended by closing the
// connection for HTTP/1.0.
void ConnWriter::Flush() {
  if (head_ || broken_ || cut_) return;
  if (status_ == 0) WriteHeader(200);
  if (!header_sent_) {
    startStreaming();
    frame(buf_);
    buf_.clear();
  }
  flushWire();
}

bool ConnWriter::Abort() {
  if (!header_sent_) {
    ResetForError();
    return true;
  }
  // No final chunk and no keep-alive: the peer must notice that the body ended short.
  cut_ = true;
  keep_alive_ = false;
  return false;
}

// Only for use before the header is serialized; wire_, chunked_ and header_sent_ are left as they
// are.
void ConnWriter::ResetForError() {
  header_ = Headers();
  status_ = 0;
  declared_ = -1;
  written_ = 0;
  buf_.clear();
  sniff_.clear();
}

// More than a check: it may set the status, and when the length fits it moves the header and
// buffered bytes into wire_, ready for the direct piece to follow.
bool ConnWriter::directAllowed(std::int64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (broken_ || cut_ || head_ || !bodyAllowed(status_)) return false;
  // Only a declared length lets the bytes go out unframed.
  if (declared_ < 0 || written_ + length > declared_) return false;
  if (!header_sent_) {
    startStreaming();
    frame(buf_);
    buf_.clear();
  }
  return !chunked_;
}

// False leaves the descriptor with the caller. True means it was taken over, even if the
// connection broke and nothing was queued.
bool ConnWriter::SendFile(int fd, std::int64_t offset, std::int64_t length) {
  if (!directAllowed(length)) return false;
  OutPiece piece = OutPiece::File(fd, offset, length);  // owns the descriptor from here
  written_ += length;
  if (!flushWire() || !out_.Push(std::move(piece))) broken_ = true;
  return true;
}

bool ConnWriter::SendStatic(std::string_view bytes) {
  if (sniff_.size() < 512) sniff_.append(bytes.substr(0, 512 - sniff_.size()));
  if (!directAllowed(static_cast<std::int64_t>(bytes.size()))) return false;
  written_ += static_cast<std::int64_t>(bytes.size());
  if (!flushWire() || !out_.Push(OutPiece::Static(bytes))) broken_ = true;
  return true;
}

void ConnWriter::Finish(bool force_close) {
  if (ended_) return;
  ended_ = true;
  if (force_close) keep_alive_ = false;
  if (!broken_ && !cut_) {
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) {
      if (declared_ < 0 && bodyAllowed(status_)) sent_.Set("Content-Length", std::to_string(written_));
      // With 10 bytes declared and 7 written, the peer would take the next answer's first 3 bytes
      // as body, so the connection must close. Decided before serializeHeader, which writes the
      // Connection line.
      if (declared_ >= 0 && written_ < declared_ && !head_) keep_alive_ = false;
      serializeHeader();
      if (!head_ && bodyAllowed(status_)) wire_.append(buf_);
      buf_.clear();
    } else {
      if (chunked_) wire_.append("0\r\n\r\n");
      if (declared_ >= 0 && written_ < declared_) keep_alive_ = false;
    }
    flushWire();
  }
  // Reached even for a broken or cut answer, so the reading side learns that nothing more will
  // come.
  out_.End(keep_alive_ && !broken_, cut_ || broken_);
}

void ConnWriter::startStreaming() {
  if (declared_ < 0 && bodyAllowed(status_)) {
    // HTTP/1.0 has no chunked encoding, so there the closing connection marks the end of the body.
    if (http10_) {
      keep_alive_ = false;
    } else {
      chunked_ = true;
      sent_.Set("Transfer-Encoding", "chunked");
    }
  }
  serializeHeader();
}

// Appends body bytes to the wire, as one chunk when the answer is chunked.
void ConnWriter::frame(std::string_view data) {
  // An empty chunk would read as the final one and end the body early. 26 bytes go out as 1a,
  // CRLF, the data, CRLF.
  if (data.empty()) return;
  wire_.reserve(wire_.size() + data.size() + 32);
  if (chunked_) {
    wire_ += fmt::format("{:x}\r\n", data.size());
    wire_.append(data);
    wire_ += "\r\n";
  } else {
    wire_.append(data);
  }
}

void ConnWriter::serializeHeader() {
  header_sent_ = true;
  // The handler's Connection field is read for its close token, then replaced by the line written
  // below.
  if (HasToken(sent_.Get("Connection"), "close") || stopping_) keep_alive_ = false;
  sent_.Del("Connection");
  if (!bodyAllowed(status_)) {
    sent_.Del("Transfer-Encoding");
    // A 304 may keep its length, which describes the body a full answer would have had.
    if (status_ != 304) sent_.Del("Content-Length");
  }
  if (!sent_.Has("Date")) sent_.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
  if (!sent_.Has("Content-Type") && written_ > 0 && bodyAllowed(status_))
    sent_.Set("Content-Type", DetectContentType(sniff_));
  wire_ += fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  for (const auto& [k, v] : sent_.All()) {
    if (!validFieldName(k)) continue;
    wire_ += k;
    wire_ += ": ";
    wire_ += sanitizeValue(v);
    wire_ += "\r\n";
  }
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so only the
  // departure from each default is stated.
  if (!keep_alive_) {
    wire_ += "Connection: close\r\n";
  } else if (http10_) {
    wire_ += "Connection: keep-alive\r\n";
  }
  wire_ += "\r\n";
}

bool ConnWriter::flushWire() {
  if (wire_.empty() || broken_) return !broken_;
  std::string piece;
  piece.swap(wire_);
  // Push may block the handler until the connection has sent enough. Once it fails, broken_ stays
  // set and later writes are refused.
  if (!out_.Push(OutPiece::Bytes(std::move(piece)))) {
    broken_ = true;
    keep_alive_ = false;
  }
  return !broken_;
}

}  // namespace orvex::http::internal
