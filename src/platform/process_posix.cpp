// Processes on POSIX systems: detached start, the program's own path, running a command, and
// the service dispatcher driven by signals.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace orvex::platform {

SysResult<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return SysFail(0, "Programmpfad nicht lesbar: " + ec.message());
  return p.string();
}

SysResult<std::uint32_t> StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& work_dir) {
  // A double fork with setsid: the child is in a session of its own, holds no descriptor of
  // ours beyond /dev/null on 0-2, and is re-parented to init, so nobody needs to wait for it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SysFail(0, std::strerror(errno));
  std::vector<std::string> args_copy(arguments);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t first = ::fork();
  if (first < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return SysFail(0, std::strerror(errno));
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) {
      std::int64_t msg[2] = {second, second < 0 ? errno : 0};
      (void)!::write(report[1], msg, sizeof msg);
      ::_exit(0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Every other descriptor closes at the exec; only the report pipe's end stays open
    // until then, so a failed exec can still be told.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(work_dir.c_str()) == 0) ::execve(program.c_str(), argv.data(), environ);
    std::int64_t failure[2] = {-1, errno};
    (void)!::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  // First the intermediate child's message (the pid), then either nothing (the exec closed the
  // pipe) or the exec's failure.
  std::int64_t msg[2] = {-1, 0}, failure[2] = {0, 0};
  auto readFull = [&](std::int64_t* out) {
    char* p = reinterpret_cast<char*>(out);
    std::size_t got = 0;
    while (got < 2 * sizeof(std::int64_t)) {
      ssize_t n = ::read(report[0], p + got, 2 * sizeof(std::int64_t) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == 2 * sizeof(std::int64_t);
  };
  const bool have_pid = readFull(msg);
  const bool exec_failed = have_pid && msg[0] >= 0 && readFull(failure);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!have_pid || msg[0] < 0) return SysFail(0, std::strerror(static_cast<int>(msg[1])));
  if (exec_failed) return SysFail(0, program + ": " + std::strerror(static_cast<int>(failure[1])));
  return static_cast<std::uint32_t>(msg[0]);
}

namespace {

std::unexpected<SysError> errnoFail(const std::string& what, int err) {
  return SysFail(0, what + ": " + std::strerror(err));
}

// Nothing to report on Linux: systemd follows the process itself.
class NoStatus : public StatusSink {
 public:
  void Report(ServiceState, bool) override {}
};

}  // namespace

SysResult<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return SysFail(0, "kein Befehl");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errnoFail("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args_copy(argv);
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return errnoFail(argv[0], err);
  }
  CommandResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoFail("waitpid", errno);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool StartedByServiceManager() { return false; }

SysStatus RedirectOutputTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoFail("open " + path, errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return errnoFail("dup2 " + path, err);
  return {};
}

// The terminate and interrupt signals become stop requests. They are blocked in every thread
// (threads started by the handler inherit the mask) and taken by one waiting thread.
SysResult<int> RunDispatcher(const std::string&, const ServiceHandler& handler) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, &old); err != 0) return errnoFail("pthread_sigmask", err);
  ControlQueue requests;
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (done) return;
      requests.Push(Control::Stop);
    }
  });
  NoStatus status;
  const ExitCode code = handler({}, requests, status);
  done = true;
  ::pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return static_cast<int>(code.code);
}

std::string_view MissingUpdateServiceReason() {
  return "Der Dienst ORVEXUpdate (orvex-update.service) fehlt. Automatische Updates gibt es nur, wenn "
         "die Dienste mit „orvex service install“ eingerichtet sind — bitte das einmal als root ausführen.";
}

}  // namespace orvex::platform
