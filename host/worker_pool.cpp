#include "host/worker_pool.h"

#include <algorithm>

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

void WorkerPool::submit(std::string lane, std::move_only_function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_threads.empty())
      return;
    auto waiting = std::find_if(m_lanes.begin(), m_lanes.end(),
                                [&lane](const auto& queued) { return queued.first == lane; });
    if (waiting == m_lanes.end())
      waiting = m_lanes.emplace(m_lanes.end(), std::move(lane), std::deque<Task>{});
    waiting->second.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::jthread> threads;
  std::deque<std::pair<std::string, std::deque<Task>>> dropped;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
  }
  for (auto& thread : threads) thread.request_stop();
  threads.clear();  // joins
  std::lock_guard lock(m_mutex);
  dropped.swap(m_lanes);
}

void WorkerPool::work(std::stop_token stop) {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, stop, [this] { return !m_lanes.empty(); });
      // The wait also returns with work queued when a stop was requested.
      if (stop.stop_requested())
        return;
      // The front lane gives one task and goes to the back of the turns.
      auto lane = std::move(m_lanes.front());
      m_lanes.pop_front();
      task = std::move(lane.second.front());
      lane.second.pop_front();
      if (!lane.second.empty())
        m_lanes.push_back(std::move(lane));
    }
    task();
  }
}

}  // namespace velmora::host
