/*
 * Runs the program under test as a child process and talks to it over loopback HTTP. The settings
 * read once from the environment decide the executable, its runner and the time scale, and the
 * process helpers go by them. Each child is forked with its output sent to files in a temporary
 * directory, and results, log waits and the port search all read those files. A server object must
 * be started before its port, signals or exit code mean anything, and it remembers the wait status
 * because the system hands that out once. The HTTP side builds requests as text, reads until the
 * connection closes and parses the bytes received.
 */
#include "integration/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "updater/updater.h"

extern char** environ;

namespace orvex::itest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(10);

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The absolute path of `name` along PATH ("" when not found); a name with a slash as it is.
std::string searchPath(const std::string& name) {
  // Such a name is not checked here, so a wrong path shows up only when execve fails in the child.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // With PATH "/a:/b" and name "x" this tries "/a/x", then "/b/x". For the last entry colon is
    // npos, so substr takes all that is left and the loop then ends.
    const auto colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return "";
}

Program programFromEnvironment() {
  Program p;
  const char* binary = std::getenv("ORVEX_TEST_BINARY");
  // An empty variable counts as unset. This early return also means that the runner and time scale
  // variables have an effect only together with ORVEX_TEST_BINARY.
  if (binary == nullptr || *binary == 0) {
    p.binary = ORVEX_BINARY;
    return p;
  }
  // Must be absolute: the child changes its directory before execve, and a relative path would
  // then be looked up in the wrong place.
  p.binary = fs::absolute(binary).string();
  p.windows = p.binary.ends_with(".exe");
  if (const char* runner = std::getenv("ORVEX_TEST_RUNNER"); runner != nullptr && *runner != 0) {
    // Resolved here because execve does not search PATH itself.
    p.runner = searchPath(runner);
    if (p.runner.empty()) {
      std::fprintf(stderr, "ORVEX_TEST_RUNNER: %s nicht gefunden\n", runner);
      std::exit(2);
    }
  }
  // The variable replaces this default only from 1 upwards. Text that is no number gives 0 from
  // atof and is ignored, while "2" lowers the Windows factor from 4 to 2.
  p.time_scale = p.windows ? 4 : 1;
  if (const char* scale = std::getenv("ORVEX_TEST_TIME_SCALE"); scale != nullptr && std::atof(scale) >= 1)
    p.time_scale = std::atof(scale);
  return p;
}

// Starts the program under test (through its runner), or the executable `binary` when one is
// given, with stdout/stderr sent to the given files; -1 on failure. With `as`, the child runs as
// that account, confined as the web server's unit confines it.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& out_path, const std::string& err_path, const std::optional<Account>& as = {},
            const char* binary = nullptr) {
  const Program& program = TestProgram();
  const std::string target = binary != nullptr ? std::string(binary) : program.binary;
  // The runner is used only for the program under test, never for an explicit `binary`. With
  // runner R, program B and argument x, R is executed with argv {R, B, x}; without a runner B is
  // executed with {B, x}.
  const std::string exe = binary == nullptr && !program.runner.empty() ? program.runner : target;
  std::vector<char*> argv;
  if (exe != target) argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(const_cast<char*>(target.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Both arrays only point into `args`, `env` and the local strings, and are complete before the
  // fork, since allocating memory in the child could deadlock on a lock that another thread held.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until execve.
  int in = ::open("/dev/null", O_RDONLY);
  // Opened before the change of directory and account, so relative paths count from the caller's
  // directory and the account in `as` needs no write access to these files.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  // The signal mask survives execve. If the test process had SIGTERM blocked, the child would
  // start with it blocked too and could not be stopped by it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (as) {
    // NoNewPrivileges, an empty CapabilityBoundingSet, User=/Group= without supplementary
    // groups, UMask=0077.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
    // Has to come before setresuid, because dropping from the bounding set needs a capability that
    // is lost with the root identity. The results are ignored.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    // The user changes last: once root is given up, setgroups and setresgid would be refused. Exit
    // code 126 tells a failure here from 127 for files, directory and execve.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
        ::setresuid(as->uid, as->uid, as->uid) != 0)
      ::_exit(126);
    ::umask(077);
  }
  ::execve(exe.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// Polls for the end of `pid` up to `timeout`; the wait status, or nullopt.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // A match also reaps the child, so the caller has to keep the status; a second waitpid would
    // not return it. The child is checked before the deadline, which gives even a zero timeout one
    // look.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

// A child ended by a signal has no exit code and yields -1.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int connectTo(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The limits apply to each later send and receive call on the socket. 1500 ms becomes 1 s and
  // 500000 µs.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. A partial send is continued with the remaining bytes.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or the deadline passes.
std::string readAll(int fd, Clock::time_point deadline) {
  // Close, deadline and read error all return what has arrived so far, so a caller cannot tell
  // them apart from the result.
  std::string out;
  char buf[16384];
  for (;;) {
    // Computed anew in each round, so a peer that sends slowly, byte by byte, cannot stretch the
    // total time. A remainder under 1 ms rounds to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Form encoding, byte by byte: "a&b c" becomes "a%26b+c", and a UTF-8 "ä" becomes "%C3%A4". The
// unsigned loop variable keeps the index c >> 4 within 0 to 15 for bytes above 127.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// The environment is read at the first call only; changes to it afterwards have no effect.
const Program& TestProgram() {
  static const Program program = programFromEnvironment();
  return program;
}

// For a Windows program "/tmp/a.db" becomes "Z:\tmp\a.db"; otherwise the path stays as it is.
std::string ProgramPath(const std::string& path) {
  if (!OnWindows()) return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// With a time scale of 4, 250 ms become 1000 ms. Fractions of a millisecond are cut off.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * TestProgram().time_scale));
}

int StopSignal() { return OnWindows() ? SIGINT : SIGTERM; }

int ConnectLoopback(int port, std::chrono::milliseconds timeout) { return connectTo(port, timeout); }
bool SendAll(int fd, std::string_view data) { return sendAll(fd, data); }
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  return readAll(fd, Clock::now() + timeout);
}

// ---- files and processes ------------------------------------------------------------------

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

// Process id and counter keep directories apart between parallel test processes and within one, as
// in "orvex-itest-4711-0". The directory is cleared first because a process id can come round
// again and an earlier run may have left files there.
TempDir::TempDir(const std::string& base) {
  static std::atomic<int> counter = 0;
  fs::path p = fs::path(base) / ("orvex-itest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(p);
  fs::create_directories(p);
  path_ = p.string();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return (fs::path(path_) / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string p = File(name);
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A file that cannot be opened reads as "", which lets the polling methods ask for output before
// the child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inherited ORVEX_ variables are dropped so that settings in the caller's shell cannot change a
// test's outcome. Names given in `env` are skipped in the inherited part, so they do not appear
// twice.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("ORVEX_")) continue;
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && env.contains(std::string(kv.substr(0, eq)))) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Goes by the built-in ORVEX_BINARY even when ORVEX_TEST_BINARY names another program.
std::string ProtectedBase() { return fs::path(ORVEX_BINARY).parent_path().string(); }

namespace {

ProcessResult runTo(const char* binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& cwd,
                    std::chrono::seconds timeout, const std::optional<Account>& as) {
  // Holds the output files and, without a `cwd`, is also the child's working directory. It is
  // deleted on return, so both outputs are read into the result before that.
  TempDir tmp;
  ProcessResult result;
  const std::string out = tmp.File(".stdout"), err = tmp.File(".stderr");
  pid_t pid = spawn(args, ChildEnvironment(env), cwd.empty() ? tmp.Path() : cwd, out, err, as, binary);
  if (pid < 0) {
    result.err = "fork failed";
    return result;
  }
  auto status = waitFor(pid, Scaled(timeout));
  if (!status) {
    ::kill(pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child. What it wrote before it was killed is still
    // returned below.
    int s = 0;
    ::waitpid(pid, &s, 0);
    result.timed_out = true;
  } else {
    // After death by signal exit_code is -1 and term_signal names the signal; after a normal exit
    // term_signal is 0.
    result.exit_code = exitCode(*status);
    result.term_signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

}  // namespace

ProcessResult RunBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::string& cwd, std::chrono::seconds timeout, const std::optional<Account>& as) {
  return runTo(nullptr, args, env, cwd, timeout, as);
}

// Bypasses the runner. The empty map still passes on the inherited environment, without its ORVEX_
// variables, and the 30 seconds are scaled like other timeouts.
ProcessResult RunBinaryAt(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd) {
  return runTo(binary.c_str(), args, {}, cwd, std::chrono::seconds(30), std::nullopt);
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  dir_ = options_.dir.empty() ? temp_.Path() : options_.dir;
  port_ = options_.port;
}

// Returns 0 as long as the port is unknown. Once found it is kept in port_ and the output is not
// searched again until Start resets it.
int ServerProcess::Port() const {
  if (port_ == 0) {
    // The server's line "Port N" after it bound ":0".
    // A Windows program's standard error may end its lines with CR LF.
    static const std::regex kPortLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Port (\d+)\r?\n)");
    std::smatch m;
    // A log file keeps the lines of earlier starts: only this start's count.
    std::string log = Stderr();
    if (!options_.log_file.empty()) {
      log = ReadFile(options_.log_file);
      // log_offset_ is the file's size just before this start. If the file has become shorter
      // since, nothing remains to search and the port stays unknown.
      log.erase(0, std::min(log_offset_, log.size()));
    }
    if (std::regex_search(log, m, kPortLine)) port_ = std::stoi(m[1].str());
  }
  return port_;
}

ServerProcess::~ServerProcess() {
  // With an exit status stored the child is already reaped and its process id may belong to
  // another process, so it must not be signalled.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int s = 0;
    ::waitpid(pid_, &s, 0);
  }
}

// This is the path as the tests see it; Start converts the default for a Windows program.
std::string ServerProcess::DBPath() const {
  auto it = options_.env.find("ORVEX_DB");
  return it != options_.env.end() ? it->second : (fs::path(dir_) / "orvex.db").string();
}

bool ServerProcess::Start(bool wait_ready, std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> env = {
      {"ORVEX_ADDR", Addr()},
      {"ORVEX_DB", options_.native ? DBPath() : ProgramPath(DBPath())},
      {"ORVEX_UPDATE_DISABLED", "true"},
      {"ORVEX_BACKUP_DISABLED", "true"},
  };
  // Order matters: the test's own values replace the defaults above, unchanged and without
  // ProgramPath, and `unset` then removes names from the result, defaults included.
  for (const auto& [k, v] : options_.env) env[k] = v;
  for (const auto& k : options_.unset) env.erase(k);
  exit_status_.reset();  // a server may be started again after it ended
  port_ = options_.port;  // a restarted server on ":0" gets a new port
  // Has to be measured before the spawn, or the new server's first lines could be counted as old
  // ones.
  log_offset_ = options_.log_file.empty() ? 0 : ReadFile(options_.log_file).size();
  // The last run's output goes now: its port line must not be taken for this run's.
  std::error_code ec;
  // The truncation in spawn would come too late, as it happens in the child while this process may
  // already be reading.
  fs::remove(temp_.File(".stdout"), ec);
  fs::remove(temp_.File(".stderr"), ec);
  // A native server runs ORVEX_BINARY directly, without the runner; its timeouts are not scaled
  // either.
  pid_ = spawn(options_.args, ChildEnvironment(env), dir_, temp_.File(".stdout"), temp_.File(".stderr"), options_.as,
               options_.native ? ORVEX_BINARY : nullptr);
  if (pid_ < 0) return false;
  // True here means only that the fork worked. A failed execve shows later as exit code 127.
  if (!wait_ready) return true;
  const auto deadline = Clock::now() + (options_.native ? timeout : Scaled(timeout));
  while (Clock::now() < deadline) {
    // A server that ends during startup fails at once instead of using up the timeout.
    if (!Running()) return false;
    if (Port() == 0) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    // An accepted connection is the sign of readiness; it is closed without sending a request. If
    // the deadline passes first, the process keeps running until Stop or the destructor ends it.
    int fd = connectTo(port_, std::chrono::milliseconds(200));
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

// Not just a query: it reaps an ended child, and the status has to be stored here because waitpid
// delivers it once.
bool ServerProcess::Running() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = status;
    return false;
  }
  return true;
}

void ServerProcess::Signal(int sig) {
  // Running is asked first so that the signal cannot reach a process that has taken over the id of
  // a reaped child.
  if (Running()) ::kill(pid_, sig);
}

// Can be called repeatedly, since a stored status is answered from memory. nullopt means never
// started or not ended in time, whereas -1 means ended by a signal.
std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!exit_status_) {
    auto s = waitFor(pid_, options_.native ? timeout : Scaled(timeout));
    if (!s) return std::nullopt;
    exit_status_ = *s;
  }
  return exitCode(*exit_status_);
}

// Asks the server to end, and kills it when the timeout passes. The result is its exit code, also
// when it had ended earlier; -1 stands for never started, ended by a signal or killed here.
int ServerProcess::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  Signal(options_.native ? SIGTERM : StopSignal());
  if (auto code = Wait(timeout)) return *code;
  ::kill(pid_, SIGKILL);
  int s = 0;
  ::waitpid(pid_, &s, 0);
  exit_status_ = s;
  return -1;
}

std::string ServerProcess::Stdout() const { return ReadFile(temp_.File(".stdout")); }
std::string ServerProcess::Stderr() const { return ReadFile(temp_.File(".stderr")); }

// Reads the whole file again in each round, so text written before the call is found as well. The
// search precedes the deadline check, so the text is looked for at least once.
bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + (options_.native ? timeout : Scaled(timeout));
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool ServerProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + (options_.native ? timeout : Scaled(timeout));
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// ---- HTTP ---------------------------------------------------------------------------------

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// From "sid=abc; Path=/" this takes "abc". When a name is set several times the last one counts,
// and an empty value differs from nullopt, which means not set.
std::optional<std::string> HttpResponse::SetCookieValue(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& c : HeaderValues("Set-Cookie")) {
    std::string_view pair = std::string_view(c).substr(0, c.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) found = std::string(pair.substr(eq + 1));
  }
  return found;
}

// Keeps order and duplicates: {"a","1 2"}, {"b","x&y"} becomes "a=1+2&b=x%26y".
std::string FormEncode(const Pairs& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += urlEncode(k) + "=" + urlEncode(v);
  }
  return out;
}

HttpRequest MultipartRequest(std::string target, const Pairs& fields, const std::string* file_name,
                             const std::string& content) {
  // Separator lines put "--" in front of this text and the closing one adds "--" behind it. It is
  // fixed, so neither field values nor `content` may contain such a line. Names go in unescaped,
  // and `content` is ignored when file_name is null.
  const std::string boundary = "----orvexTestBoundary7MA4YWxk";
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (file_name != nullptr)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + *file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  body += "--" + boundary + "--\r\n";
  return HttpRequest{"POST", std::move(target), {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                     std::move(body)};
}

// `rest` receives the bytes after this response, so several responses from one connection can be
// parsed in turn; it stays untouched when the header block or status line is unusable. `head` must
// be set for an answer to HEAD, whose Content-Length announces a body that is not sent.
HttpResponse ParseResponse(std::string_view raw, std::string* rest, bool head) {
  HttpResponse r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    r.error = raw.empty() ? "keine Antwort" : "unvollständige Antwort: " + std::string(raw.substr(0, 200));
    return r;
  }
  std::string_view head_block = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  auto line_end = head_block.find("\r\n");
  std::string_view status_line = head_block.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/")) {
    r.error = "ungültige Statuszeile: " + std::string(status_line);
    return r;
  }
  // In "HTTP/1.1 200 OK" the code stands at positions 9 to 11 and the reason begins at 13. The
  // length check above makes this substr valid even without a reason.
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (status_line.size() > 13) r.reason = std::string(status_line.substr(13));
  std::string_view rest_headers = line_end == std::string_view::npos ? "" : head_block.substr(line_end + 2);
  while (!rest_headers.empty()) {
    auto nl = rest_headers.find("\r\n");
    std::string_view line = rest_headers.substr(0, nl);
    rest_headers = nl == std::string_view::npos ? "" : rest_headers.substr(nl + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // These answers end with their header block whatever their headers say, so the bytes that follow
  // belong to the next response.
  const bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) {
    if (rest) *rest = std::string(body);
    return r;
  }
  // Tested before Content-Length because chunked coding takes precedence.
  // "5\r\nhello\r\n0\r\n\r\n" is read as size 5, "hello", then size 0 as the end.
  if (iequals(r.Header("Transfer-Encoding"), "chunked")) {
    std::string out;
    for (;;) {
      auto nl = body.find("\r\n");
      if (nl == std::string_view::npos) {
        r.error = "abgeschnittener Chunk";
        break;
      }
      // Sizes are hexadecimal, so "1a" means 26. strtoul stops at a ";", which skips chunk
      // extensions.
      const std::size_t size = std::strtoul(std::string(body.substr(0, nl)).c_str(), nullptr, 16);
      body.remove_prefix(nl + 2);
      if (size == 0) {
        auto trailer_end = body.find("\r\n");  // no trailers expected
        // Removes the empty line that closes the chunked body; left in place it would stand at the
        // start of `rest`.
        body.remove_prefix(trailer_end == std::string_view::npos ? body.size() : trailer_end + 2);
        break;
      }
      // The 2 is for the CR LF after the data. A cut-off chunk still adds its available bytes to
      // the body, with the error set.
      if (body.size() < size + 2) {
        r.error = "abgeschnittener Chunk";
        out.append(body);
        body = {};
        break;
      }
      out.append(body.substr(0, size));
      body.remove_prefix(size + 2);
    }
    r.body = std::move(out);
  } else if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
    const std::size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    // The bytes that did arrive are kept in the body. Surplus bytes go to `rest`.
    if (body.size() < n) r.error = "Körper kürzer als Content-Length";
    r.body = std::string(body.substr(0, n));
    body.remove_prefix(std::min(n, body.size()));
  } else {
    // Without a length the body runs until the connection closes, so nothing is left for `rest`.
    r.body = std::string(body);
    body = {};
  }
  if (rest) *rest = std::string(body);
  return r;
}

HttpClient::HttpClient(int port, std::chrono::seconds timeout)
    : port_(port), timeout_(std::chrono::duration_cast<std::chrono::seconds>(Scaled(timeout))) {}

std::optional<std::string> HttpClient::Cookie(const std::string& name) const {
  auto it = jar_.find(name);
  if (it == jar_.end()) return std::nullopt;
  return it->second;
}

// Headers are added only where the caller gave none of that name, so a test can send its own, even
// wrong, values. Connect and send failures come back in `error`, not as exceptions.
HttpResponse HttpClient::Do(HttpRequest req) {
  auto has = [&](std::string_view name) {
    for (const auto& [k, v] : req.headers)
      if (iequals(k, name)) return true;
    return false;
  };
  if (!has("Host")) req.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
  // Reading goes on until the server closes. A caller that asks for keep-alive may therefore wait
  // out the whole timeout.
  if (!has("Connection")) req.headers.emplace_back("Connection", "close");
  if (!has("Content-Length") && !has("Transfer-Encoding") && (!req.body.empty() || req.method == "POST"))
    req.headers.emplace_back("Content-Length", std::to_string(req.body.size()));
  if (use_jar && !jar_.empty() && !has("Cookie")) {
    std::string cookie;
    // Gives "a=1; b=2". The jar knows names and values only, so path and domain play no part.
    for (const auto& [k, v] : jar_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    req.headers.emplace_back("Cookie", cookie);
  }
  std::string wire = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) wire += k + ": " + v + "\r\n";
  wire += "\r\n";
  wire += req.body;

  HttpResponse r;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  int fd = connectTo(port_, timeout);
  if (fd < 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  if (!sendAll(fd, wire)) {
    ::close(fd);
    r.error = std::string("send: ") + std::strerror(errno);
    return r;
  }
  // The deadline starts after sending, so the reading phase has the full timeout to itself.
  std::string raw = readAll(fd, Clock::now() + timeout);
  ::close(fd);
  r = ParseResponse(raw, nullptr, req.method == "HEAD");
  if (use_jar) {
    for (const auto& c : r.HeaderValues("Set-Cookie")) {
      std::string_view sv(c);
      std::string_view pair = sv.substr(0, sv.find(';'));
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq)), value(pair.substr(eq + 1));
      // A cookie is removed on Max-Age of zero or below, or when its value is empty. An Expires
      // attribute is not evaluated.
      const bool expired = sv.find("Max-Age=0") != std::string_view::npos ||
                           sv.find("Max-Age=-") != std::string_view::npos || value.empty();
      if (expired) {
        jar_.erase(name);
      } else {
        jar_[name] = value;
      }
    }
  }
  return r;
}

HttpResponse HttpClient::Get(std::string target, Pairs headers) {
  return Do(HttpRequest{"GET", std::move(target), std::move(headers), ""});
}

HttpResponse HttpClient::Head(std::string target, Pairs headers) {
  return Do(HttpRequest{"HEAD", std::move(target), std::move(headers), ""});
}

HttpResponse HttpClient::PostForm(std::string target, const Pairs& fields, Pairs headers) {
  // Added behind the caller's headers without replacing any, so a Content-Type passed in `headers`
  // would be sent as well.
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Do(HttpRequest{"POST", std::move(target), std::move(headers), FormEncode(fields)});
}

HttpResponse HttpClient::PostJSON(std::string target, std::string json, Pairs headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Do(HttpRequest{"POST", std::move(target), std::move(headers), std::move(json)});
}

std::string SendRaw(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = connectTo(port, timeout);
  if (fd < 0) return "";
  // The result is ignored on purpose: a server may reject the bytes and close before taking them
  // all, and its answer is still worth reading.
  sendAll(fd, bytes);
  std::string out = readAll(fd, Clock::now() + timeout);
  ::close(fd);
  return out;
}

bool PublishTestSignedRelease(const std::string& dir) {
  auto key = updater::GenerateKeyPair();
  if (!key) return false;
  const std::string setup = "MZ setup";
  updater::Manifest m;
  m.Version = "9999.1";
  m.File = "orvex-setup.exe";
  m.SHA256 = updater::SHA256Hex(setup);
  m.Size = static_cast<std::int64_t>(setup.size());
  // Signing follows once version, file name, hash and size are set, and the manifest is not
  // changed afterwards. The key pair is new for each call and its private half is not stored.
  if (!m.Sign(key->private_key)) return false;
  std::filesystem::create_directories(dir + "/windows");
  if (!updater::writeJSONAtomic(dir + "/windows/latest.json", updater::ManifestToJSON(m))) return false;
  // Writes the same bytes from which the hash and size in the manifest were computed.
  std::ofstream(dir + "/windows/orvex-setup.exe", std::ios::binary) << setup;
  return true;
}

}  // namespace orvex::itest
