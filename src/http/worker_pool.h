#pragma once
// The threads that run handlers: a fixed number, fed from one queue. Internal to the http
// module. Handlers never wait on a socket, so no client can hold a thread and the pool needs
// no growth; a burst of requests waits in the queue instead of turning into threads (and
// database connections). A new task wakes the thread that went idle last: its core still holds
// the caches of the previous request (pages, statements, the answer's buffer), so a steady
// stream of requests stays on a few warm threads instead of rotating through all of them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::http::internal {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` threads (at least one).
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. After Join the task runs on the caller's thread.
  void Submit(Task task);
  // Lets the queued and running tasks finish, then ends every thread. Idempotent.
  void Join();
  std::size_t Size() const { return threads_.size(); }

 private:
  // One per thread, on the idle stack while the thread waits for a task.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  void loop();

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Waiter*> idle_;  // the last to go idle on top
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace orvex::http::internal
