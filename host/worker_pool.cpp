#include "host/worker_pool.h"

namespace velmora::host {

WorkerPool::WorkerPool(std::size_t threads) {
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    m_threads.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_threads.empty())
      return;
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::jthread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
  }
  for (auto& thread : threads) thread.request_stop();
  threads.clear();  // joins
  std::lock_guard lock(m_mutex);
  dropped.swap(m_tasks);
}

void WorkerPool::work(std::stop_token stop) {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, stop, [this] { return !m_tasks.empty(); });
      // The wait also returns with work queued when a stop was requested.
      if (stop.stop_requested())
        return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
  }
}

}  // namespace velmora::host
