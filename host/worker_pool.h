#pragma once

// A fixed set of worker threads for asynchronous commands. Owned and joined:
// the destructor stops taking tasks, lets the running ones finish, drops the
// queued ones and joins every thread.
//
// Tasks wait in lanes (the command's key, say), first come first served
// within a lane, and free threads take the lanes in turn: a page reading a
// series of hundreds of files holds back another command by one file at
// most, never by the whole series. A lane may cap how many of its tasks run
// at once; its other tasks then wait, and the free threads serve the other
// lanes meanwhile.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
  // down. Without a lane, the task shares the unnamed one. `max_running`
  // above 0 is how many tasks of the lane may run at once (every task of a
  // lane gives the same).
  void submit(std::string lane, std::size_t max_running, std::move_only_function<void()> task);
  void submit(std::string lane, std::move_only_function<void()> task) {
    submit(std::move(lane), 0, std::move(task));
  }
  void submit(std::move_only_function<void()> task) { submit({}, std::move(task)); }

  // Stops and joins now (the destructor does the same). Idempotent; never
  // call it from a worker. Running tasks are asked to stop first (stopping()),
  // so one reading a large file does not hold the program's end back.
  void shutdown();

  // Requested once shutdown begins; tasks that may run long watch it.
  [[nodiscard]] std::stop_token stopping() const { return m_stopping.get_token(); }

 private:
  using Task = std::move_only_function<void()>;
  struct Lane {
    std::string name;
    std::size_t max_running = 0;  // 0: no cap
    std::deque<Task> tasks;
  };
  void work();
  // The first lane in turn order whose cap lets another task run. Locked.
  std::deque<Lane>::iterator next_runnable_lane();

  // The workers wait on a plain condition variable with a flag, not on a
  // stop token: waiting on a stop token registers a stop callback, and
  // ending such a wait can wait on a semaphore whose wake-up the mingw-w64
  // build of the C++ library (GCC 12) may lose, which was seen to leave the
  // program hanging at its end under Wine.
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;  // guarded by m_mutex
  // The lanes with queued tasks, in the order they take their turns.
  std::deque<Lane> m_lanes;
  // Running tasks of the capped lanes, by lane; a lane with none is absent.
  std::map<std::string, std::size_t, std::less<>> m_running;
  std::vector<std::jthread> m_threads;
  std::stop_source m_stopping;
};

}  // namespace velmora::host
