#pragma once

// The update facility's one cancellation: raised once, when the run is
// ending (the window closed, an exit or restart was asked for, a termination
// signal came). Every request in flight sees it within about a second and
// fails with kCancelledText; no installer is started after it. Any thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

namespace velmora::update {

inline constexpr std::string_view kCancelledText =
    "the update request was cancelled: the program is ending";

class CancelToken {
 public:
  // Idempotent. Waits while an installer is being started under run_unless_cancelled,
  // so once it returns no installer starts any more.
  void cancel() {
    std::lock_guard lock(m_start);
    m_cancelled.store(true, std::memory_order_release);
  }

  [[nodiscard]] bool cancelled() const noexcept {
    return m_cancelled.load(std::memory_order_acquire);
  }

  // Runs `start` unless the token is cancelled, holding cancel() off until
  // it returns. False when it did not run. `start` must not wait for the UI
  // thread, which is the thread that cancels.
  bool run_unless_cancelled(const std::function<void()>& start) {
    std::lock_guard lock(m_start);
    if (cancelled())
      return false;
    start();
    return true;
  }

 private:
  std::mutex m_start;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace velmora::update
