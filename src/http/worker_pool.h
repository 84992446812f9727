#pragma once
// The threads that run handlers: a fixed number, fed from one queue. Internal to the http
// module. Handlers never wait on a socket, so no client can hold a thread and the pool needs
// no growth; a burst of requests waits in the queue instead of turning into threads (and
// database connections).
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
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace orvex::http::internal
