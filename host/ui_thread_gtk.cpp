#include <glib.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "host/ui_thread.h"

namespace velmora::host {

namespace detail {
// Set by AppBuilder::build on the thread that becomes the UI thread.
std::atomic<std::thread::id> g_ui_thread{};

// Bumped when a run loop ends. A task carries the value it was posted under,
// so one left over from an ended run never reaches the state of a later App
// that runs the same GLib context.
std::atomic<std::uint64_t> g_run_generation{0};

void end_ui_run() {
  ++g_run_generation;
}
}  // namespace detail

namespace {
struct PostedTask {
  std::uint64_t generation;
  std::move_only_function<void()> run;
};
}  // namespace

void post_to_ui(std::move_only_function<void()> task) {
  auto* owned = new PostedTask{detail::g_run_generation.load(), std::move(task)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& posted = *static_cast<PostedTask*>(data);
        if (posted.generation == detail::g_run_generation.load())
          posted.run();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<PostedTask*>(data); });
}

bool is_ui_thread() {
  return detail::g_ui_thread.load() == std::this_thread::get_id();
}

}  // namespace velmora::host
