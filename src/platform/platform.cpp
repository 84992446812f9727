// The portable parts of the platform layer: the request queue, the real clock, the
// updater's calls on the update service, and the exclusive creation of a file.
#include "platform/platform.h"

#include <thread>
#include <utility>

#include "common/files.h"

namespace orvex::platform {

// The inner block ends the lock before the notify, so a woken Pop does not run straight into a
// mutex that is still held.
void ControlQueue::Push(Control control) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(control);
  }
  cv_.notify_one();
}

Control ControlQueue::Pop() {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping and after each wake-up, so a request pushed earlier is
  // not missed and a spurious wake-up cannot reach front() on an empty queue.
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

// A file written through a descriptor of the portable file layer.
class DescriptorOutput : public OutputFile {
 public:
  DescriptorOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DescriptorOutput() override { (void)Close(); }
  SysStatus Write(const char* data, std::size_t size) override {
    if (auto r = files::WriteAll(fd_, std::string_view(data, size)); !r) return fail(r.error());
    return {};
  }
  SysStatus Close() override {
    if (fd_ < 0) return {};
    auto r = files::Close(std::exchange(fd_, -1));
    if (!r) return fail(r.error());
    return {};
  }

 private:
  std::unexpected<SysError> fail(std::error_code err) const { return SysFail(0, path_ + ": " + err.message()); }
  int fd_;
  std::string path_;
};

}  // namespace

// The portable layer's exclusive creation never follows a link in the file's place; the exact
// mode (the umask may have taken bits away) keeps a copy the owner's alone on POSIX.
SysResult<std::unique_ptr<OutputFile>> CreateExclusive(const std::string& path, unsigned mode) {
  auto fd = files::Open(path, files::Access::CreateNew, mode);
  if (!fd) return SysFail(0, path + ": " + fd.error().message());
  auto out = std::make_unique<DescriptorOutput>(*fd, path);
  if (auto r = files::SetMode(*fd, mode); !r) return SysFail(0, path + ": " + r.error().message());
  return out;
}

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
  // Either code marks a failure: a systemd unit that ended with status 3 reports 1066 and 3, which
  // gives {true, true}.
  return ApplyResult{true, status->win32_exit_code != 0 || status->service_exit_code != 0};
}

}  // namespace orvex::platform
