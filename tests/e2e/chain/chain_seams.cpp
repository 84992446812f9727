// The update chain's seams, linked only into the chain's two test programs: the release key
// the test generated (ORVEX_CHAIN_RELEASE_KEY, standard Base64) and an update service that is
// this program run as a child process with "update-apply" in the working directory, the way
// the service manager would start it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/base64.h"
#include "common/log.h"
#include "platform/platform.h"

// Answers the updater's service-manager calls with a child process of this same executable.
// updateSeams hands out the key and a factory for the manager; Start spawns the child and keeps
// its pid, and Query collects the exit without blocking, so a caller has to poll Query until the
// state turns to Stopped. Only kUpdateServiceName is known, and operations other than Open, Start
// and Query fail with code 50.
extern char** environ;

namespace orvex::app {
namespace {

using namespace platform;

class ChildServiceManager : public ServiceManager {
 public:
  SysStatus Open(const std::string& name) override { return known(name); }
  SysStatus Start(const std::string& name) override {
    if (auto k = known(name); !k) return k;
    // Collect a finished child first: otherwise child_ would still hold its pid and a second Start
    // after a completed run would be refused as already running.
    reap();
    if (child_ > 0) return SysFail(kErrorServiceAlreadyRunning, "läuft bereits");
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    std::string arg0 = *exe, arg1 = "update-apply";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ); rc != 0)
      return SysFail(0, std::strerror(rc));
    child_ = pid;
    exit_code_ = 0;
    return {};
  }
  SysResult<ServiceStatus> Query(const std::string& name) override {
    if (auto k = known(name); !k) return std::unexpected(k.error());
    reap();
    ServiceStatus s;
    s.state = child_ > 0 ? ServiceState::Running : ServiceState::Stopped;
    s.service_exit_code = exit_code_;
    return s;
  }

  SysStatus Create(const ServiceConfig&) override { return unsupported(); }
  SysStatus ChangeConfig(const ServiceConfig&) override { return unsupported(); }
  SysResult<ServiceConfig> QueryConfig(const std::string&) override { return std::unexpected(unsupported().error()); }
  SysStatus SetDescription(const std::string&, const std::string&) override { return unsupported(); }
  SysStatus SetDelayedStart(const std::string&, bool) override { return unsupported(); }
  SysStatus SetRecovery(const std::string&, const Recovery&) override { return unsupported(); }
  SysStatus SetFailureActionsOnNonCrash(const std::string&, bool) override { return unsupported(); }
  SysStatus SetAccessRules(const std::string&, const std::string&) override { return unsupported(); }
  SysStatus Delete(const std::string&) override { return unsupported(); }
  SysStatus Stop(const std::string&) override { return unsupported(); }

 private:
  static SysStatus known(const std::string& name) {
    if (name != kUpdateServiceName) return SysFail(kErrorServiceDoesNotExist, "Dienst existiert nicht");
    return {};
  }
  static SysStatus unsupported() { return SysFail(50, "im Test nicht unterstützt"); }
  // WNOHANG makes this a poll: waitpid returns 0 while the child runs and nothing changes; once it
  // has ended, its pid comes back and the zombie is released.
  void reap() {
    if (child_ <= 0) return;
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      // A child ended by a signal has no exit status; it counts as 1 so that it cannot pass for
      // success.
      exit_code_ = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1;
      child_ = 0;
    }
  }

  pid_t child_ = 0;
  std::uint32_t exit_code_ = 0;
};

std::string chainKey() {
  const char* text = std::getenv("ORVEX_CHAIN_RELEASE_KEY");
  auto key = Base64Decode(text ? text : "");
  if (!key || key->size() != 32) FatalLine("ORVEX_CHAIN_RELEASE_KEY: kein öffentlicher Ed25519-Schlüssel");
  return *key;
}

}  // namespace

const UpdateSeams& updateSeams() {
  // Built on the first call, so the key variable must be in the environment by then. Each factory
  // call yields a new manager that starts without a child.
  static const UpdateSeams seams{chainKey(), [] { return std::make_unique<ChildServiceManager>(); }};
  return seams;
}

}  // namespace orvex::app
