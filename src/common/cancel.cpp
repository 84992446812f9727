/*
 * A one-way signal: the first Fire sets the flag, wakes the waiters, requests stop on the token
 * source and runs the registered callbacks; later calls change nothing.
 */
#include "common/cancel.h"

#include <vector>

namespace orvex {

void CancelSignal::Fire() {
  std::lock_guard run_lock(callback_mu_);
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Taken out under mu_ but run after its release, so a callback may itself call Fired or
    // Register.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  source_.request_stop();
  for (auto& [id, cb] : callbacks) cb();
}

bool CancelSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void CancelSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool CancelSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

std::uint64_t CancelSignal::Register(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  if (fired_) {
    // Too late to be queued, so it runs on the caller's thread, without mu_, before Register
    // returns.
    lock.unlock();
    callback();
    return id;
  }
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void CancelSignal::Unregister(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Already taken by Fire: wait until the callbacks have finished.
  std::lock_guard run_lock(callback_mu_);
}

}  // namespace orvex
