#pragma once
// The one stop signal of the server: fired once (Ctrl+C, SIGTERM, a service stop request),
// observed by `run` and every background task. Thread-safe; firing twice is harmless.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

namespace orvex {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Fires the signal: wakes every waiter and runs the registered callbacks (once each, on
  // the firing thread, outside the lock).
  void Fire();
  bool Fired() const;
  // Blocks until the signal fires.
  void Wait() const;
  // Blocks until the signal fires or `timeout` has passed; true when it fired. Background
  // tasks use it as their interruptible sleep.
  bool WaitFor(std::chrono::milliseconds timeout) const;

  // The signal as a stop token for tasks that take one (std::jthread, std::stop_callback);
  // it is stopped when Fire runs.
  std::stop_token Token() const { return source_.get_token(); }

  // Registers `callback` to run when the signal fires (at once, on this thread, if it has
  // fired already). Returns an id for Unregister; the callback must not call back into
  // Register/Unregister.
  std::uint64_t Register(std::function<void()> callback);
  // Removes a callback; when this returns, the callback is not running and will not run.
  void Unregister(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::mutex callback_mu_;
  std::stop_source source_;  // held while callbacks run, so Unregister can wait for them
};

}  // namespace orvex
