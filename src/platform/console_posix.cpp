// The console's stop requests on POSIX systems: SIGINT and SIGTERM through a self-pipe. The
// handler only writes a byte into the pipe; a thread reads it and calls the hook's function
// outside signal context.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/platform.h"

namespace orvex::platform {
namespace {

volatile int write_fd = -1;  // the pipe's writing end while a hook lives

void onSignal(int) {
  const int saved = errno;
  const char s = 's';
  if (write_fd >= 0) {
    ssize_t n = ::write(write_fd, &s, 1);
    (void)n;  // nothing to do about a full pipe: a byte is already waiting
  }
  errno = saved;
}

}  // namespace

struct ConsoleStop::State {
  int pipe[2] = {-1, -1};
  struct sigaction old_int {}, old_term {};
  std::thread reader;
};

ConsoleStop::ConsoleStop(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) {
    s.pipe[0] = s.pipe[1] = -1;
    return;
  }
  write_fd = s.pipe[1];
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s.old_int);
  ::sigaction(SIGTERM, &sa, &s.old_term);
  s.reader = std::thread([fd = s.pipe[0], on_stop = std::move(on_stop)] {
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      on_stop();
    }
  });
}

// Restores the previous signal dispositions and stops the reader.
ConsoleStop::~ConsoleStop() {
  State& s = *state_;
  if (s.pipe[0] < 0) return;
  ::sigaction(SIGINT, &s.old_int, nullptr);
  ::sigaction(SIGTERM, &s.old_term, nullptr);
  const char q = 'q';
  while (::write(s.pipe[1], &q, 1) < 0 && errno == EINTR) {
  }
  s.reader.join();
  write_fd = -1;
  ::close(s.pipe[0]);
  ::close(s.pipe[1]);
}

}  // namespace orvex::platform
