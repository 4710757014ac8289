#pragma once

// A fixed set of worker threads for asynchronous commands. Owned and joined:
// the destructor stops taking tasks, lets the running ones finish, drops the
// queued ones and joins every thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace velmora::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; any thread. Ignored once the pool is shutting down.
  void submit(std::move_only_function<void()> task);

  // Stops and joins now (the destructor does the same). Idempotent; never
  // call it from a worker.
  void shutdown();

 private:
  void work(std::stop_token stop);

  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::deque<std::move_only_function<void()>> m_tasks;
  std::vector<std::jthread> m_threads;
};

}  // namespace velmora::host
