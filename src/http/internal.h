#pragma once
// Helpers shared by the .cpp files of the http module. Not part of its API: other modules
// include only http.h.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace orvex::http::internal {

bool EqualFold(std::string_view a, std::string_view b);
// `s` without the optional white space of HTTP (space and tab) at either end.
std::string_view TrimOWS(std::string_view s);
// A byte that may stand in a cookie value as sent and as set (printable ASCII except the
// double quote, semicolon and backslash).
bool ValidCookieValueByte(unsigned char b);
// Whether the comma-separated `list` holds `token` (case-insensitive), as in "Connection".
bool HasToken(std::string_view list, std::string_view token);

// Percent-decoding; `plus_is_space` for query components. nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Escapes a decoded path for comparison with the path as sent (keeps "/" and the sub-delims
// a path may carry unescaped).
std::string EscapePath(std::string_view path);

// Lexical path cleaning: "." and ".." resolved, repeated "/" collapsed; "" becomes ".".
std::string CleanPath(std::string_view p);
// CleanPath for request paths: always rooted, a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

// A guess at the type of a body from its first bytes, for responses without Content-Type.
std::string DetectContentType(std::string_view data);

// The media type of a Content-Type value, lower-cased, and one of its parameters.
std::string MediaType(std::string_view content_type);
std::optional<std::string> MediaParam(std::string_view content_type, std::string_view name);

// Adds the pairs of `query` to `out`, skipping malformed ones; returns the first problem.
std::optional<orvex::Error> ParseQueryInto(Values& out, std::string_view query);

// Reads a body given as a string (for in-process requests and received bodies). With
// `truncated` the body was cut at a limit: after the bytes, reading fails with "http: request
// body too large".
std::unique_ptr<BodyReader> StringBody(std::string data, bool truncated = false);

// A temporary file for a spilled upload part, removed on destruction unless released.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  // Creates "orvex-upload-XXXXXX" in `dir` ("" = the system's temporary folder).
  Status Open(const std::string& dir);
  Status Write(std::string_view data);
  Status Close();
  const std::string& Path() const { return path_; }
  // Hands the file over to the request, which removes it at its end.
  void Release() { keep_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool keep_ = false;
};

struct MultipartForm {
  Values values;
  std::map<std::string, std::vector<FormFile>, std::less<>> files;
};

// The multipart/form-data parser, fed with body bytes as they come. The first error sticks:
// later calls return it. Spilled files not taken over are removed with the parser.
class MultipartParser {
 public:
  static Result<std::unique_ptr<MultipartParser>> New(std::string_view content_type, std::int64_t max_memory,
                                                      std::string spill_dir);
  ~MultipartParser();
  Status Feed(std::string_view data);
  // The body has ended: fails unless the closing boundary was seen.
  Status Finish();
  // The parsed form, after a successful Finish; its files now belong to the caller.
  MultipartForm Take();

 private:
  enum class State { Start, Preamble, AfterBoundary, PartHeader, PartBody, Done };
  struct PartHeader {
    Headers headers;
    std::string name;
    std::optional<std::string> filename;
  };
  MultipartParser(const std::string& boundary, std::int64_t max_memory, std::string spill_dir);
  Status run(bool eof);
  Status sink(std::string_view chunk);
  Status endPart();
  static Result<PartHeader> parsePartHeader(std::string_view block);

  const std::string dash_boundary_;
  const std::string delimiter_;
  const std::string spill_dir_;
  State state_ = State::Start;
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<orvex::Error> failed_;
  int parts_ = 0;
  std::int64_t file_memory_left_;
  std::int64_t value_memory_left_;
  // The part being read.
  PartHeader part_;
  bool is_file_ = false;
  bool keep_ = false;
  std::string mem_;
  std::unique_ptr<TempFile> temp_;
  std::int64_t size_ = 0;
  std::vector<std::unique_ptr<TempFile>> temps_;
  MultipartForm form_;
};

// What the server sets on a request besides its public fields.
struct RequestAccess {
  // The multipart form parsed while the body arrived, or the reason it failed.
  static void AttachMultipart(Request& r, Result<MultipartForm> form);
};

// Implemented by the server's response writer: bytes that need no copy. The file server
// hands whole files and embedded data over this way, so a download costs no handler thread
// while the client reads and no memory beyond a read buffer.
class DirectSender {
 public:
  virtual ~DirectSender() = default;
  // Sends `length` bytes of the open file `fd` from `offset`. True: the descriptor is taken
  // over (also when the connection is gone). False: the answer cannot take it (no declared
  // length, HEAD, a body not allowed); the caller keeps `fd` and writes the bytes itself.
  virtual bool SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
  // Sends bytes that live for the whole program (embedded files).
  virtual bool SendStatic(std::string_view bytes) = 0;
};

}  // namespace orvex::http::internal
