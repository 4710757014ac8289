#include "host/worker_pool.h"

#include <algorithm>
#include <optional>

namespace velmora::host {

WorkerPool::WorkerPool(std::size_t threads) {
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    m_threads.emplace_back([this] { work(); });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::submit(std::string lane, std::size_t max_running,
                        std::move_only_function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_threads.empty())
      return;
    auto waiting = std::find_if(m_lanes.begin(), m_lanes.end(),
                                [&lane](const Lane& queued) { return queued.name == lane; });
    if (waiting == m_lanes.end())
      waiting = m_lanes.insert(m_lanes.end(), Lane{std::move(lane), max_running, {}});
    waiting->tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

std::deque<WorkerPool::Lane>::iterator WorkerPool::next_runnable_lane() {
  return std::find_if(m_lanes.begin(), m_lanes.end(), [this](const Lane& lane) {
    if (lane.max_running == 0)
      return true;
    const auto running = m_running.find(lane.name);
    return running == m_running.end() || running->second < lane.max_running;
  });
}

void WorkerPool::shutdown() {
  std::vector<std::jthread> threads;
  decltype(m_lanes) dropped;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
    m_stop = true;
  }
  m_stopping.request_stop();
  m_wake.notify_all();
  threads.clear();  // joins
  std::lock_guard lock(m_mutex);
  dropped.swap(m_lanes);
}

void WorkerPool::work() {
  for (;;) {
    std::move_only_function<void()> task;
    std::optional<std::string> capped;  // the lane whose running count this task holds
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || next_runnable_lane() != m_lanes.end(); });
      // Queued tasks are dropped once the pool stops.
      if (m_stop)
        return;
      // The first lane that may run gives one task and goes to the back of
      // the turns; a lane at its cap keeps its place.
      const auto next = next_runnable_lane();
      Lane lane = std::move(*next);
      m_lanes.erase(next);
      task = std::move(lane.tasks.front());
      lane.tasks.pop_front();
      if (lane.max_running != 0) {
        ++m_running[lane.name];
        capped = lane.name;
      }
      if (!lane.tasks.empty())
        m_lanes.push_back(std::move(lane));
    }
    task();
    if (capped) {
      {
        std::lock_guard lock(m_mutex);
        const auto running = m_running.find(*capped);
        if (--running->second == 0)
          m_running.erase(running);
      }
      // The lane's next task may start now, on whichever thread waits.
      m_wake.notify_all();
    }
  }
}

}  // namespace velmora::host
