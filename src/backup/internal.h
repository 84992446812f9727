#pragma once
// Helpers shared by the two halves of the backup module (creation and restore). Not part of
// the module's API.
#include <sqlite3.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/db.h"

namespace orvex::backup::detail {

// Creates `dir` with every missing parent, each new folder with permissions 0700.
Status mkdirAll(const std::string& dir);

// "<what> <path>: <system message>" for a failed file-system call (errno).
Error fsError(std::string_view what, const std::string& path, int err);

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

// Flushes a file (or a folder, after a rename in it) to disk; errors are returned.
Status syncPath(const std::string& path);

}  // namespace orvex::backup::detail
