// The portable parts of the platform layer: the request queue, the real clock, and the
// updater's calls on the update service.
#include "platform/platform.h"

#include <thread>

namespace orvex::platform {

void ControlQueue::Push(Control control) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(control);
  }
  cv_.notify_one();
}

Control ControlQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty(); });
  Control c = queue_.front();
  queue_.pop_front();
  return c;
}

namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

CanInstallAnswer platformCanInstall(ServiceManager& manager) {
  auto status = manager.Query(kUpdateServiceName);
  if (status) return {true, ""};
  if (status.error().code == kErrorServiceDoesNotExist)
    return {false, std::string(MissingUpdateServiceReason())};
  return {false, "Kein Zugriff auf den Dienst ORVEXUpdate: " + status.error().message};
}

SysStatus platformTriggerInstall(ServiceManager& manager) {
  auto started = manager.Start(kUpdateServiceName);
  if (!started && started.error().code != kErrorServiceAlreadyRunning) return started;
  return {};
}

SysResult<ApplyResult> platformApplyResult(ServiceManager& manager) {
  auto status = manager.Query(kUpdateServiceName);
  if (!status) return std::unexpected(status.error());
  if (status->state != ServiceState::Stopped) return ApplyResult{};
  return ApplyResult{true, status->win32_exit_code != 0 || status->service_exit_code != 0};
}

}  // namespace orvex::platform
