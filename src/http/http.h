#pragma once
// The HTTP platform layer over Boost.Beast: requests, response writers, the pattern router,
// forms (URL-encoded and multipart), cookies, file serving, redirects and the plain error
// reply, and the Server that runs a handler tree.
//
// Handlers are ordinary synchronous functions and never touch a socket. The server's
// per-connection coroutines do all network I/O: they read the header and the whole body
// (forms and JSON into memory, multipart through the streaming parser, large parts spilled to
// files) before the handler runs on a fixed worker pool, so a handler always gets a complete
// request. What the handler writes goes back to the coroutine: a finished answer whole, a
// longer one through a bounded queue (the handler waits while the client reads), files
// straight from the file. A client that stops sending or reading is closed after a progress
// deadline; it can hold a socket and a little memory, never a thread.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"

namespace orvex::http {

namespace internal {
struct RequestAccess;
}

// Limits of the server and the forms, in one place, each with its reason. ServerOptions takes
// its defaults from here (tests shorten the deadlines).
//
// Bodies kept in memory: URL-encoded forms (and bodies of other types) up to 10 MiB, JSON up
// to 1 MiB; what the pages send is a few KiB. Multipart uploads (backups) up to 600 MiB,
// streamed: a file part over 1 MiB, and file parts beyond 32 MiB in all, go to temporary files,
// so memory per request stays bounded whatever the upload's size.
inline constexpr std::int64_t kMaxFormBytes = 10LL << 20;
inline constexpr std::int64_t kMaxJSONBytes = 1LL << 20;
inline constexpr std::int64_t kMaxMultipartBytes = 629145600;
inline constexpr std::int64_t kMultipartMemory = 33554432;
// A connection's first request header must be complete this long after the accept, a later
// one this long after its first byte (a silent or slow client holds a slot and its buffer).
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// A keep-alive connection may wait this long after an answer for its next request. While more
// than half of the connection slots are taken, connections silent or idle for longer than the
// crowded limit are closed; at the cap the one idle the longest makes room for a new one.
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kCrowdedIdleTimeout{5};
// A body or an answer that moves no byte for this long closes the connection: no browser
// pauses that long mid-transfer, and a client that does only holds resources.
inline constexpr std::chrono::seconds kProgressTimeout{30};
// A body must arrive at this rate or faster, averaged over any kRateWindow: a 512 MiB upload
// over a slow line passes, a drip feed of a byte now and then does not.
inline constexpr std::int64_t kMinBodyRate = 1024;  // bytes per second
inline constexpr std::chrono::seconds kRateWindow{30};
// Connections served at once, well below the descriptor limit the server raises at start. At
// the cap a new connection closes the one idle the longest; only when every connection is
// busy with a request do new ones wait in the kernel's backlog.
inline constexpr int kMaxConnections = 10000;
// Memory held in all for answers waiting for their readers. Beyond it the readers that take
// their answer slower than kMinAnswerRate (measured once it has waited kAnswerRateGrace) are
// closed, the slowest first; a reader keeping up is never closed, whatever its answer's size,
// so an answer larger than the budget streams to a reader that reads it.
inline constexpr std::int64_t kMaxPendingAnswerBytes = 64LL << 20;
inline constexpr std::int64_t kMinAnswerRate = 4096;  // bytes per second; a slow mobile line does far more
inline constexpr std::chrono::milliseconds kAnswerRateGrace{1000};
// Bytes of a streamed answer queued per connection before the handler waits for the client.
inline constexpr std::size_t kStreamQueueBytes = 256 * 1024;

// Header fields: names compared case-insensitively, several values per name kept in order.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);  // appends a value
  void Del(std::string_view name);
  // All fields in insertion order (name as first set).
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decoded key/value pairs of a query string or form body, values in the order they came.
class Values {
 public:
  std::string Get(std::string_view key) const;  // first value or ""
  const std::vector<std::string>* All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  const std::map<std::string, std::vector<std::string>>& Map() const { return map_; }
  // "a=1&b=x+y" with keys sorted, values percent-encoded as in HTML forms.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// Parses "a=1&b=%20x" (also "+" as blank). Malformed escapes are an error.
Result<Values> ParseQuery(std::string_view query);
// Percent-encodes for a query component ("a b" -> "a+b") and for a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// A file part of a multipart form. Small parts stay in memory, large ones live in a temporary
// file that is removed when the request ends.
struct FormFile {
  std::string filename;      // as sent by the browser (untrusted)
  Headers headers;
  std::int64_t size = 0;
  std::string data;          // content when held in memory
  std::string temp_path;     // content file when spilled to disk ("" otherwise)
  // Copies the content to `path` (used for uploads); works for both storage forms.
  Status SaveTo(const std::string& path) const;
};

// Streamed request body. Reads return 0 at the end; a body over the limit set by
// Request::LimitBody fails with "http: request body too large".
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;  // written as RFC 1123 GMT
  std::optional<int> max_age;   // set: "Max-Age=N" (0 and below are written as "Max-Age=0")
  bool secure = false;
  bool http_only = false;
  enum class SameSite { Default, Lax, Strict, None } same_site = SameSite::Default;
  // The Set-Cookie header value.
  std::string String() const;
};

class Request {
 public:
  std::string method;        // "GET", "POST", …
  std::string target;        // the request-target as sent
  std::string path;          // decoded path ("/vehicles/5")
  std::string raw_path;      // escaped path when it differs from the decoded one, else ""
  std::string raw_query;     // text after "?", undecoded
  Headers headers;
  std::string host;          // the Host header
  std::string remote_addr;   // "ip:port" of the peer
  int version = 11;          // 10 or 11
  std::int64_t content_length = -1;  // -1 when unknown (chunked)

  // Values of the query string (parsed once, malformed parts dropped).
  const Values& Query() const;
  // The value of a "{name}" segment of the matched route, "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Cookie from the "Cookie" header; nullopt when absent.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // Caps the body at `max_bytes`: the first read that would pass the limit fails, and so does
  // every read after it.
  void LimitBody(std::int64_t max_bytes);
  // The body as a stream; may be read once.
  BodyReader& Body();
  // Reads the whole body, failing when it exceeds `max_bytes`.
  Result<std::string> ReadBody(std::int64_t max_bytes);

  // Parses an URL-encoded body (POST/PUT/PATCH with "application/x-www-form-urlencoded") into
  // the post form and merges the query; idempotent. Bodies over kMaxFormBytes fail unless
  // LimitBody set a limit of its own.
  Status ParseForm();
  // Parses a multipart/form-data body; parts beyond `max_memory` in total go to temporary
  // files in `spill_dir` ("" = the system's temporary folder). A request from the server
  // arrives parsed already (the server's limits and folder applied); this returns its result.
  Status ParseMultipartForm(std::int64_t max_memory, const std::string& spill_dir = {});
  // First value of `key`: post form first, then query; "" when absent. Parses the form on
  // first use; a body that does not parse counts as no post form (the query still answers).
  std::string FormValue(std::string_view key);
  // First value of `key` in the body only.
  std::string PostFormValue(std::string_view key);
  const Values& Form() const { return form_; }          // body values, then query values
  const Values& PostForm() const { return post_form_; }
  // The first file of field `name` of a parsed multipart form, nullptr when absent.
  const FormFile* File(std::string_view name) const;

  // Per-request context slots, used by guards to pass values (the logged-in user) on.
  template <typename T>
  void SetContext(const std::string& key, T value) { context_[key] = std::move(value); }
  template <typename T>
  const T* Context(const std::string& key) const {
    auto it = context_.find(key);
    return it == context_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The underlying body stream (the server sets the received body).
  void SetBodyReader(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

  Request() = default;
  Request(Request&&) noexcept = default;
  // Removes the temporary files of a multipart form.
  ~Request();

 private:
  friend struct internal::RequestAccess;
  std::unique_ptr<BodyReader> body_;
  std::int64_t body_limit_ = -1;
  std::int64_t body_read_ = 0;
  std::unique_ptr<BodyReader> limited_;
  mutable std::optional<Values> query_;
  std::map<std::string, std::string, std::less<>> path_values_;
  Values form_;
  Values post_form_;
  bool form_parsed_ = false;
  bool multipart_parsed_ = false;
  Status multipart_status_;
  std::map<std::string, std::vector<FormFile>, std::less<>> files_;
  std::map<std::string, std::any> context_;
};

// A request built in the process (tests, internal calls): `target` is split into path and
// query, the body is served from memory, Host is "example.com" and the peer "192.0.2.1:1234".
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

// Writes the response. Headers may be changed until the first Write or WriteHeader.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored). Write without it
  // implies 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Returns false when the connection is gone (the handler may stop).
  virtual bool Write(std::string_view data) = 0;
  // Write for bytes the writer may keep instead of copying: a finished page of megabytes goes
  // out from its own string.
  virtual bool WriteOwned(std::string data) { return Write(data); }
  // Sends what is buffered now (switches to chunked transfer if no length is known).
  virtual void Flush() = 0;
  virtual int StatusCode() const = 0;  // 0 until WriteHeader
  // The response cannot be completed (a read failed mid-stream). Returns true when nothing
  // has gone out yet: status, headers and buffered body are dropped and the handler may send
  // an error reply instead. Returns false when bytes already left: the connection is then
  // closed without the body's end, so the client sees a cut transfer rather than a file that
  // looks complete.
  virtual bool Abort() = 0;
};

// A ResponseWriter that keeps the response in memory, for tests of handlers.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }
  int StatusCode() const override { return status_; }
  // A recorder sends nothing before the handler ends, so it can always start over.
  bool Abort() override;
  // The status sent, 200 when the handler wrote without WriteHeader or wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The headers as they were when the status was sent (later changes do not count).
  const Headers& SentHeaders() const { return status_ == 0 ? header_ : sent_; }
  bool Flushed() const { return flushed_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

// Sends a body gzip-compressed (Content-Encoding: gzip) when the request accepts it and the
// body turns out larger than kGzipMinBytes; a smaller body, a HEAD request, an answer other
// than 200 and one that already names an encoding go out as they are. Compression is
// streamed with a fixed-size window, so memory stays flat however long the body. The answer
// carries "Vary: Accept-Encoding" either way. Wraps the writer for the length of one handler:
// Finish (or the destructor) ends the compressed stream.
class GzipWriter : public ResponseWriter {
 public:
  static constexpr std::size_t kGzipMinBytes = 4096;

  GzipWriter(ResponseWriter& inner, const Request& r);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteOwned(std::string data) override;
  // Sends what is held: compressed so far with a sync flush, so the client can show it.
  void Flush() override;
  int StatusCode() const override { return status_; }
  bool Abort() override;
  // Ends the body (the compressed stream's trailer); later writes fail.
  void Finish();

  // True when `accept_encoding` (an Accept-Encoding value) admits gzip.
  static bool Accepts(std::string_view accept_encoding);

 private:
  bool start();
  bool deflateOut(std::string_view data, int flush);
  bool passThrough() const;

  ResponseWriter& inner_;
  const bool accepted_;
  int status_ = 0;
  std::string held_;  // body bytes before the choice is made
  bool compressing_ = false;
  bool plain_ = false;     // decided: sent as it is
  bool finished_ = false;
  bool broken_ = false;
  struct Stream;
  std::unique_ptr<Stream> z_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain error reply: status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// any Content-Length removed, body = message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Redirect. A location without scheme and host is resolved against the request path (a
// relative one against its folder) and cleaned of "." and ".." segments, its query and a
// trailing "/" kept; non-ASCII bytes are percent-escaped. Without a Content-Type set before,
// GET and HEAD get "text/html; charset=utf-8" and GET a short body "<a href=…>See Other</a>.".
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);
void SetCookie(ResponseWriter& w, const Cookie& c);
// Writes a JSON text with "Content-Type: application/json".
void WriteJSON(ResponseWriter& w, int status, std::string_view json);
// The reason phrase of a status code ("See Other").
std::string_view StatusText(int status);

// Writes a person's page for a refusal: `status` and the plain reply's `text` (without its
// final newline).
using RefusalPage = std::function<void(ResponseWriter&, Request&, int status, std::string_view text)>;
// For a browser navigation (the request says "Sec-Fetch-Mode: navigate"), a plain error reply
// of `next` (Error: status 400 or above, text/plain) is not sent as it is but handed to `page`,
// which writes a page with the same status in its place. Every other answer, and every answer
// to a script (fetch, XMLHttpRequest, other clients), passes unchanged.
Handler FramedErrors(Handler next, RefusalPage page);

// Removes `prefix` from the path (and raw path) and calls next; 404 when the path lacks it.
Handler StripPrefix(std::string prefix, Handler next);

// Serves files from an embedded folder: content type by extension, Last-Modified absent, a
// strong ETag from each file's bytes with "Cache-Control: no-cache" (kept, always revalidated:
// If-None-Match answers 304), Range handled; a folder path gives 404.
Handler EmbeddedFileServer(std::span<const EmbeddedFile> files);
// Serves files of a disk folder (names kept inside it), with Range and conditional requests.
Handler DirFileServer(std::string dir);
// Serves one file from disk as a download-able response (Range, If-Modified-Since).
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);
// The content type for a file name by extension ("text/css; charset=utf-8" for .css).
std::string ContentTypeByExtension(std::string_view filename);

// Method-and-path router. Patterns:
//   "GET /vehicles/{id}/edit", "POST /login", "/static/" (prefix), "/{$}" (root only),
//   no method = every method; GET also answers HEAD; the most specific pattern wins;
//   no match: 404 "404 page not found"; a match for another method: 405 with "Allow".
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  // Registers a pattern; a malformed or conflicting pattern is a programming error (aborts).
  void Handle(std::string_view pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler (shares the table; keep the router alive).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The body limits the server applies by content type before the handler runs.
struct BodyLimits {
  std::int64_t form = kMaxFormBytes;  // URL-encoded and other types, in memory
  std::int64_t json = kMaxJSONBytes;
  std::int64_t multipart = kMaxMultipartBytes;
  std::int64_t multipart_memory = kMultipartMemory;  // file bytes kept in memory in all before spilling
};

struct ServerOptions {
  std::string addr;                                        // "host:port", ":8080"
  // Time allowed for a request header: the first from the accept, later ones from their first
  // byte.
  std::chrono::milliseconds read_header_timeout = kReadHeaderTimeout;
  // Time a keep-alive connection may wait for its next request (zero: no limit), and the
  // shorter limit for silent and idle connections while more than half the slots are taken.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds crowded_idle_timeout = kCrowdedIdleTimeout;
  // Progress deadlines for bodies and answers, and the minimum body rate (see above).
  std::chrono::milliseconds progress_timeout = kProgressTimeout;
  std::int64_t min_body_rate = kMinBodyRate;
  std::chrono::milliseconds rate_window = kRateWindow;
  int max_connections = kMaxConnections;
  std::int64_t max_pending_answer_bytes = kMaxPendingAnswerBytes;
  std::int64_t min_answer_rate = kMinAnswerRate;
  std::chrono::milliseconds answer_rate_grace = kAnswerRateGrace;
  BodyLimits body_limits;
  // Folder for spilled upload parts ("" = the system's temporary folder).
  std::string upload_dir;
  // Asked with the request's header before a multipart body is received, on the I/O thread
  // (keep it quick). False: the body is not read — nothing is spilled to disk — the handler
  // sees the upload refused and the connection closes after the answer. The program admits
  // uploads only from a logged-in session, so an anonymous client cannot fill the disk with
  // bodies that its guard would refuse anyway. Unset: every upload is received.
  std::function<bool(const Request&)> admit_upload;
  // Asked with the request's header (on the I/O thread, keep it quick): the body limit of the
  // request's route when it is below the limit of the body's type, or -1. A declared length
  // over it is refused unread, as one over the type's limit. Unset: the type's limits only.
  std::function<std::int64_t(const Request&)> route_body_limit;
  int io_threads = 2;
  // Handler threads (0: the cores, at least 4). Fixed: no client can hold one.
  int worker_threads = 0;
};

// The HTTP server. Listen binds; Serve runs until Shutdown; Shutdown stops accepting, closes
// idle connections and waits up to `grace` for running requests.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. The error text is the system's ("listen tcp :8080: bind:
  // address already in use").
  Status Listen();
  // The bound port (useful with ":0").
  int Port() const;
  // Serves until Shutdown is called; returns an error only when serving failed by itself.
  Status Serve();
  // Graceful stop, thread-safe, may be called from any thread.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::http
