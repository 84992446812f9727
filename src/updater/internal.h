#pragma once
// The updater's HTTP client over libcurl, shared by the manifest check and the setup download,
// and the other pieces manifest.cpp and updater.cpp share.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "updater/updater.h"

namespace orvex::updater::internal {

struct Transfer {
  std::string url;
  std::string user_agent;
  bool no_cache = false;                     // sends "Cache-Control: no-cache"
  std::chrono::milliseconds timeout{0};      // whole exchange; 0 = none
  std::chrono::milliseconds stall{0};        // longest wait for the next body byte; 0 = none
  std::stop_token stop;                      // ends the transfer early
  // Receives the body of a 200 answer piece by piece; returning false ends the transfer
  // without an error (the caller has all it wants).
  std::function<bool(std::string_view)> sink;
};

struct Answer {
  long code = 0;
  std::string status;  // status line without the protocol: "404 Not Found"
};

// GETs `t.url` (redirects followed, http and https only, TLS always verified). The body of an
// answer other than 200 is not passed on. A transport failure, a time-out, a stall or a stop
// is an error with the client's text.
Result<Answer> Get(const Transfer& t);

// Counts the downloaded bytes and reports each new whole percentage once, through `set`.
struct progressWriter {
  std::int64_t total = 0;  // the expected size
  std::int64_t done = 0;
  int last = 0;
  std::function<void(int)> set;

  void Write(std::size_t n) {
    done += static_cast<std::int64_t>(n);
    if (total <= 0) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct != last) {
      last = pct;
      set(pct);
    }
  }
};

// SHA-256 over data fed piece by piece; Hex gives the 64 lower-case hex digits of the digest
// (once, at the end).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string Hex();

 private:
  struct evp_md_ctx_st* ctx_;
};

// A setup file name as a manifest may give it: a letter or digit, up to 99 more letters,
// digits, dots, underscores or hyphens, then ".exe" (ASCII only, lower case); so no folder
// part and no leading dot.
bool ValidSetupName(std::string_view name);

// A JSON parser's complaint as a German "JSON: <cause>"; the parser's own text goes to the log.
std::string JSONErrorText(const std::exception& e);

// The text of a pending.json (at most kMaxJSONBytes + 1 bytes of it, so that a larger file
// shows) read as ReadPending reads it; `path` names the file in errors.
Result<Pending> ParsePending(const std::string& text, const std::string& path);

// `reference` resolved against `base` (a file name replaces the last path segment).
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

}  // namespace orvex::updater::internal
