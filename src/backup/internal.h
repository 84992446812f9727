#pragma once
// Helpers shared by the two halves of the backup module (creation and restore). Not part of
// the module's API.
#include <sqlite3.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"
#include "db/db.h"

namespace orvex::backup::detail {

// Creates `dir` with every missing parent, each new folder with permissions 0700.
Status mkdirAll(const std::string& dir);

// "<what> <path>: <system message>" for a failed file-system call.
Error fsError(std::string_view what, const std::string& path, std::error_code err);

// Makes a long statement on `conn` stop with "interrupted" once `cancel` is requested; the
// handler is removed again when the guard ends.
class Interruptible {
 public:
  Interruptible(db::Connection& conn, std::stop_token cancel);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  db::Connection& conn_;
  std::stop_token cancel_;
};

// "interrupted" (SQLite's word for a stopped statement) once a stop is requested on `cancel`:
// checked between the steps of a backup or restore, where no statement runs to notice it.
Status notStopped(const std::stop_token& cancel);

// A stop token that is stopped as soon as either of two others is (either may be empty).
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a_(std::move(a), Forward{&source_}), on_b_(std::move(b), Forward{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> on_a_;
  std::stop_callback<Forward> on_b_;
};

// Flushes a file (or a folder, after a rename in it) to disk; errors are returned.
Status syncPath(const std::string& path);

// While it lives, a thread flushes the files at `paths` to disk again and again (a missing
// file is skipped), so the disk writes a large copy while it is being made and the sync that
// makes it durable at the end finds little left. Only a head start: errors are ignored, the
// caller's own sync is the one that counts.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(std::vector<std::string> paths);

 private:
  std::jthread thread_;  // stopped and joined when the object ends
};

}  // namespace orvex::backup::detail
