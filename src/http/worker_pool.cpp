// The handler threads: a fixed pool over one queue.
#include "http/worker_pool.h"

#include <algorithm>

namespace orvex::http::internal {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Submit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      if (!idle_.empty()) {
        Waiter* w = idle_.back();
        idle_.pop_back();
        w->woken = true;
        w->cv.notify_one();
      }
      return;
    }
  }
  task();
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (joined_) return;
    joined_ = true;
    stopping_ = true;
    for (Waiter* w : idle_) {
      w->woken = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  for (auto& t : threads_) t.join();
}

void WorkerPool::loop() {
  Waiter self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      self.woken = false;
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.woken; });
      continue;  // another thread may have taken the task first
    }
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace orvex::http::internal
