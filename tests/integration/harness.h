#pragma once
// Helpers for tests that run the real executable: temporary folders, running the binary to
// its end, a server process on a free loopback port, and a small blocking HTTP/1.1 client.
//
//   itest::ServerProcess srv;                       // temp dir, temp DB, free port
//   ASSERT_TRUE(srv.Start()) << srv.Stderr();        // waits until the port accepts
//   itest::HttpClient http(srv.Port());
//   auto r = http.Get("/login");
//   EXPECT_EQ(r.status, 200) << r.error;
//   EXPECT_EQ(srv.Stop(), 0);                       // SIGTERM, bounded wait
//
// The program under test is this build's own binary, or the one ORVEX_TEST_BINARY names,
// started through ORVEX_TEST_RUNNER when that is set (orvex.exe under wine). A program whose
// name ends in ".exe" is a Windows program: it is handed paths on drive Z: (ProgramPath), a
// stop is Ctrl+C (SIGINT, which wine delivers as CTRL_C_EVENT; SIGTERM ends a wine process
// at once), and every time bound here is stretched by ORVEX_TEST_TIME_SCALE (4 unless set),
// since wine starts and answers more slowly.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::itest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The program the tests start: ORVEX_TEST_BINARY, or this build's executable without it.
struct Program {
  std::string binary;
  std::string runner;   // "" or the absolute path of the program that starts `binary`
  bool windows = false; // `binary` is a Windows executable
  double time_scale = 1;
};
const Program& TestProgram();
// True when the tests run a Windows build (through wine).
inline bool OnWindows() { return TestProgram().windows; }
// `path` (absolute, on this machine) as the program under test names it: unchanged for a
// native program, "Z:\tmp\…" for a Windows one (wine maps the whole file system to Z:).
std::string ProgramPath(const std::string& path);
// A time bound for the program under test: `d` stretched by its time scale.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);
// The signal that stops the program gracefully: SIGTERM, or SIGINT for a Windows program.
int StopSignal();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  // A fresh folder inside `base` instead (see ProtectedBase).
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path of `name` inside the folder.
  std::string File(std::string_view name) const;
  // Writes `content` to `name` inside the folder and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

// The environment of a child: the test's own environment without any ORVEX_ variable,
// then `env` on top (an empty value sets the variable to the empty text).
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env);

// A folder that only the administrator can change (the build folder, not the shared /tmp):
// the update service writes its log and its work folder only in such folders.
std::string ProtectedBase();

// An account to run the binary as (tests running as root), with no new privileges, no
// capabilities, no supplementary groups and umask 0077 — as the web server's unit runs it.
struct Account {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when the process was killed by a signal or did not end in time
  int term_signal = 0;  // the signal that ended it, 0 otherwise
  bool timed_out = false;
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs the executable with `args` in `cwd` ("" = a fresh temp dir) and waits at most
// `timeout` (scaled) for it to end (then it is killed and timed_out is set). Standard input
// is empty.
ProcessResult RunBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                        const std::string& cwd = "", std::chrono::seconds timeout = std::chrono::seconds(30),
                        const std::optional<Account>& as = {});
// The same for a copy of the executable at `binary`.
ProcessResult RunBinaryAt(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd);

// The server as a child process. Defaults: working directory = a temp dir owned by the
// object, ORVEX_ADDR=127.0.0.1:0 (the port the server reports in its log), ORVEX_DB=<dir>/orvex.db, and
// ORVEX_UPDATE_DISABLED=true plus ORVEX_BACKUP_DISABLED=true so that no background task
// reaches the network or writes backups during a test. `env` overrides any of them (set
// "ORVEX_UPDATE_DISABLED" to "" to get an updater). Output goes to files in the folder.
class ServerProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // arguments before/instead of the default none
    std::string dir;                // working directory; "" = the object's temp dir
    int port = 0;                   // 0 = whatever port the server gets
    std::string log_file;           // where the server logs when not to stderr (-service),
                                    // read for the port it reports
    std::vector<std::string> unset; // variables left out entirely (e.g. to let a -config
                                    // file set ORVEX_ADDR); Port() still reports `port`
    bool native = false;            // this build's own binary even when the tests run another
    std::optional<Account> as;      // run as this account (see Account)
  };

  ServerProcess();
  explicit ServerProcess(Options options);
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the process and, when `wait_ready`, polls the port (at most `timeout`, scaled)
  // until it accepts connections. False when it could not start, ended early or never listened.
  bool Start(bool wait_ready = true, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends StopSignal() and waits at most `timeout` (scaled); returns the exit status (-1 if
  // killed after that).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends a signal without waiting.
  void Signal(int sig);
  // Waits at most `timeout` (scaled) for the process to end by itself; its exit status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // The port: the given one, or the one the server reported (0 until it did).
  int Port() const;
  // ORVEX_ADDR as given to the server ("127.0.0.1:0" unless a port was given).
  std::string Addr() const { return "127.0.0.1:" + std::to_string(options_.port); }
  const std::string& Dir() const { return dir_; }   // working directory
  std::string DBPath() const;                        // ORVEX_DB on this machine (the server
                                                     // gets ProgramPath of it by default)
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls standard error (or output) until it contains `text`; false after `timeout` (scaled).
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  Options options_;
  TempDir temp_;
  std::string dir_;
  mutable int port_ = 0;
  std::size_t log_offset_ = 0;  // where this start's lines begin in the log file
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

struct HttpResponse {
  int status = 0;       // 0 when the exchange failed; see `error`
  std::string error;
  std::string reason;   // "OK", "See Other"
  Pairs headers;        // in arrival order, names as sent
  std::string body;     // de-chunked

  // First value of a header, compared case-insensitively; "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The value of cookie `name` from the Set-Cookie headers, nullopt when not set.
  std::optional<std::string> SetCookieValue(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  Pairs headers;        // Host, Connection: close and Content-Length are added when missing
  std::string body;
};

// "a=1&b=x+y" (HTML form encoding).
std::string FormEncode(const Pairs& fields);

// A multipart/form-data POST of `fields` and, when `file_name` is given, one file part "file"
// holding `content`.
HttpRequest MultipartRequest(std::string target, const Pairs& fields, const std::string* file_name,
                             const std::string& content = "");

// One connection per request ("Connection: close"); `timeout` is scaled. Cookies from responses are kept in a
// jar (a Max-Age of 0 or less, or an empty value, removes one) and sent with later requests.
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::seconds timeout = std::chrono::seconds(10));

  HttpResponse Do(HttpRequest request);
  HttpResponse Get(std::string target, Pairs headers = {});
  HttpResponse Head(std::string target, Pairs headers = {});
  HttpResponse PostForm(std::string target, const Pairs& fields, Pairs headers = {});
  HttpResponse PostJSON(std::string target, std::string json, Pairs headers = {});

  void SetCookie(std::string name, std::string value) { jar_[std::move(name)] = std::move(value); }
  std::optional<std::string> Cookie(const std::string& name) const;
  void ClearCookies() { jar_.clear(); }
  bool use_jar = true;

 private:
  int port_;
  std::chrono::seconds timeout_;
  std::map<std::string, std::string> jar_;
};

// Sends raw bytes on one connection and returns everything the server sent until it closed
// the connection or `timeout` passed (for framing and malformed-request tests).
std::string SendRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Raw socket pieces for tests that stream a body no buffer could hold: a loopback connection
// (-1 on failure), a complete send, and everything received until the peer closes or
// `timeout` passes.
int ConnectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool SendAll(int fd, std::string_view data);
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A release in <dir>/windows (latest.json and a small "setup") signed with a freshly generated
// key, not the built-in one: what an installation's check must fetch and then refuse.
bool PublishTestSignedRelease(const std::string& dir);

// Parses one response from raw bytes (as SendRaw returns them); `rest` receives what follows.
HttpResponse ParseResponse(std::string_view raw, std::string* rest = nullptr, bool head = false);

}  // namespace orvex::itest
