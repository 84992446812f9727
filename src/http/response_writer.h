#pragma once
// The way an answer travels from a handler to its connection. Internal to the http module.
//
// ConnWriter is the ResponseWriter a handler gets from the server. It frames the answer
// (status line, headers, Content-Length or chunks) and hands the wire bytes to a
// ResponseStream: a finished answer as one piece when the handler returns, a longer one piece
// by piece. The connection's coroutine takes the pieces and writes them. The stream is
// bounded: when the client reads slower than the handler writes, the handler waits in Push
// (backpressure); when the connection is gone, Push fails and the handler may stop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http::internal {

// One piece of an answer: bytes of its own, bytes that live for the whole program, or a range
// of an open file (the piece owns the descriptor).
class OutPiece {
 public:
  static OutPiece Bytes(std::string b);
  static OutPiece Static(std::string_view b);
  static OutPiece File(int fd, std::int64_t offset, std::int64_t length);
  OutPiece(OutPiece&& o) noexcept;
  OutPiece& operator=(OutPiece&& o) noexcept;
  ~OutPiece();

  bool IsFile() const { return fd_ >= 0; }
  // The bytes to send (not for files).
  std::string_view Data() const { return owned_.empty() ? view_ : std::string_view(owned_); }
  int Fd() const { return fd_; }
  std::int64_t Offset() const { return offset_; }
  std::int64_t Length() const { return length_; }
  // Memory the piece holds (what counts against the server's budget for slow readers).
  std::size_t HeldBytes() const { return owned_.size(); }

 private:
  OutPiece() = default;
  std::string owned_;
  std::string_view view_;
  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
};

class ResponseStream {
 public:
  // `capacity`: held bytes beyond which Push waits. `wake` is called (on the pushing thread)
  // when the consumer asked to be woken by TryPop and something arrived. `held` is told
  // every change of the bytes held, so the server can keep a total.
  ResponseStream(std::size_t capacity, std::function<void()> wake, std::function<void(std::int64_t)> held);
  ~ResponseStream();

  // Producer (the handler's thread).
  bool Push(OutPiece piece);
  // The producer's last call: the answer is complete (or cut off when `cut`).
  void End(bool keep_alive, bool cut);

  // Consumer (the connection). The next piece, or nothing; when nothing is there and the
  // answer has not ended, `wake` will be called once something arrives.
  std::optional<OutPiece> TryPop();
  bool Ended() const;
  bool KeepAlive() const;
  // The consumer is done with a popped piece: its bytes no longer count.
  void Release(std::size_t held_bytes);
  // The connection is gone: queued pieces are dropped, Push fails from now on.
  void Close();

 private:
  const std::size_t capacity_;
  std::function<void()> wake_;
  std::function<void(std::int64_t)> held_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<OutPiece> queue_;
  std::size_t queued_bytes_ = 0;  // held bytes queued or popped but not yet released
  bool waiting_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool keep_alive_ = false;
};

// The server's ResponseWriter: buffers up to a threshold, then streams with the declared
// Content-Length, chunked (HTTP/1.1) or delimited by the end of the connection (HTTP/1.0).
class ConnWriter : public ResponseWriter, public DirectSender {
 public:
  ConnWriter(ResponseStream& out, const Request& r, bool keep_alive, const std::atomic<bool>& stopping);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteOwned(std::string data) override;
  void Flush() override;
  int StatusCode() const override { return status_; }
  bool Abort() override;

  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override;
  bool SendStatic(std::string_view bytes) override;

  bool HeaderSent() const { return header_sent_; }
  // Replaces an unsent response after a handler failure.
  void ResetForError();
  // Sends what the handler left and ends the stream; keep-alive as the answer allows,
  // `force_close` when the request's rest cannot be read.
  void Finish(bool force_close);

 private:
  void startStreaming();
  void frame(std::string_view data);
  void serializeHeader();
  bool flushWire();
  bool directAllowed(std::int64_t length);

  ResponseStream& out_;
  const std::atomic<bool>& stopping_;  // the server is shutting down: last response
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;   // body bytes before the header went out
  std::string wire_;  // framed bytes not yet handed to the stream
  std::string sniff_;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;  // the connection is gone
  bool cut_ = false;     // aborted after bytes left
  bool ended_ = false;
};

}  // namespace orvex::http::internal
