// The entry point: options, the configuration file, then the command word.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/version.h"
#include "config/config.h"

namespace {

using namespace orvex;

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ctrl+C and SIGTERM fire the cancellation signal. The handler only writes a byte into a
// pipe; a thread reads it and fires the signal outside signal context.
class SignalHook {
 public:
  explicit SignalHook(CancelSignal& cancel) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    write_fd_ = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = &SignalHook::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    reader_ = std::thread([this, &cancel] {
      char c = 0;
      for (;;) {
        ssize_t n = ::read(pipe_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        cancel.Fire();
      }
    });
  }

  // Restores the previous signal dispositions and stops the reader.
  ~SignalHook() {
    if (pipe_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    const char q = 'q';
    while (::write(pipe_[1], &q, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    write_fd_ = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  static void onSignal(int) {
    const int saved = errno;
    const char s = 's';
    if (write_fd_ >= 0) {
      ssize_t n = ::write(write_fd_, &s, 1);
      (void)n;  // nothing to do about a full pipe: a byte is already waiting
    }
    errno = saved;
  }

  static inline volatile int write_fd_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {}, old_term_ {};
  std::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::Options options;
  std::string complaint;
  switch (app::ParseOptions(argv_rest, options, complaint)) {
    case app::ParseOutcome::Ok:
      break;
    case app::ParseOutcome::Help:
      writeStderr(app::kUsage);
      return 0;
    case app::ParseOutcome::Error:
      writeStderr(complaint + "\n");
      writeStderr(app::kUsage);
      return 2;
  }

  if (!options.config.empty()) {
    auto abs = app::AbsolutePath(options.config);
    if (!abs) Fatalf("Konfiguration {}: {}", options.config, "Arbeitsverzeichnis nicht lesbar");
    if (auto loaded = config::LoadFile(*abs); !loaded) Fatalf("Konfiguration {}: {}", *abs, loaded.error().Message());
    const std::string dir = std::filesystem::path(*abs).parent_path().string();
    if (::chdir(dir.c_str()) != 0)
      Fatalf("Konfiguration {}: chdir {}: {}", *abs, dir, std::strerror(errno));
    options.config = *abs;
  }

  const std::string command = options.args.empty() ? "" : options.args[0];
  if (command.empty()) {
    if (app::isWindowsService(options.service)) {
      auto r = app::runService(options.config, false);
      if (!r) Fatalf("Dienst: {}", r.error().Message());
      return *r;
    }
    CancelSignal cancel;
    Status result;
    {
      SignalHook hook(cancel);
      result = app::run(cancel);
    }
    if (!result) FatalLine(result.error().Message());
    return 0;
  }
  if (command == "service") {
    const std::string action = options.args.size() > 1 ? options.args[1] : "";
    if (auto r = app::serviceCommand(action, options.config); !r)
      Fatalf("service {}: {}", action, r.error().Message());
    return 0;
  }
  if (command == "version") {
    std::fputs(kVersion, stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (command == "init-admin") {
    if (auto r = app::initAdmin(); !r) Fatalf("init-admin: {}", r.error().Message());
    return 0;
  }
  if (command == "reset-admin-password") {
    if (auto r = app::resetAdminPassword(options.service); !r)
      Fatalf("reset-admin-password: {}", r.error().Message());
    return 0;
  }
  if (command == "update-apply") {
    if (options.service) {
      auto r = app::runService(options.config, true);
      if (!r) Fatalf("Update-Dienst: {}", r.error().Message());
      return *r;
    } else if (auto r = app::updateApplyCommand(options.config); !r) {
      Fatalf("update-apply: {}", r.error().Message());
    }
    return 0;
  }
  writeStderr("Unbekannter Befehl " + Quote(command) + "\n\n");
  writeStderr(app::kUsage);
  return 2;
}
