#pragma once

// A fixed set of worker threads for asynchronous commands. Owned and joined:
// the destructor stops taking tasks, lets the running ones finish, drops the
// queued ones and joins every thread.
//
// Tasks wait in lanes (the command's key, say), first come first served
// within a lane, and free threads take the lanes in turn: a page reading a
// series of hundreds of files holds back another command by one file at
// most, never by the whole series.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` in `lane`; any thread. Ignored once the pool is shutting
  // down. Without a lane, the task shares the unnamed one.
  void submit(std::string lane, std::move_only_function<void()> task);
  void submit(std::move_only_function<void()> task) { submit({}, std::move(task)); }

  // Stops and joins now (the destructor does the same). Idempotent; never
  // call it from a worker.
  void shutdown();

 private:
  void work(std::stop_token stop);

  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  using Task = std::move_only_function<void()>;
  // The lanes with queued tasks, in the order they take their turns.
  std::deque<std::pair<std::string, std::deque<Task>>> m_lanes;
  std::vector<std::jthread> m_threads;
};

}  // namespace velmora::host
