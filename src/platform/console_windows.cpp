// The console's stop requests on Windows: a console control handler. The system calls it on a
// thread of its own, where the hook's function may run directly.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace orvex::platform {
namespace {

// The system gives a closing console 5 s before it ends the process.
constexpr auto kClosingWait = std::chrono::seconds(5);

std::mutex mu;
std::condition_variable ended;
const std::function<void()>* on_stop = nullptr;  // the living hook's function, under mu

BOOL WINAPI onControl(DWORD type) {
  const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (!closing && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::unique_lock lock(mu);
  if (on_stop == nullptr) return FALSE;  // the hook has ended: the system's own handling
  (*on_stop)();
  // Answering ends the process: first let the program stop.
  if (closing) ended.wait_for(lock, kClosingWait, [] { return on_stop == nullptr; });
  return TRUE;
}

}  // namespace

struct ConsoleStop::State {
  std::function<void()> on_stop;
  bool installed = false;
};

ConsoleStop::ConsoleStop(std::function<void()> stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(stop);
  {
    std::lock_guard lock(mu);
    on_stop = &state_->on_stop;
  }
  state_->installed = SetConsoleCtrlHandler(&onControl, TRUE) != FALSE;
}

ConsoleStop::~ConsoleStop() {
  {
    std::lock_guard lock(mu);
    on_stop = nullptr;
  }
  ended.notify_all();
  if (state_->installed) SetConsoleCtrlHandler(&onControl, FALSE);
}

}  // namespace orvex::platform
