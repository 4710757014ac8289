#include <glib.h>

#include <atomic>
#include <thread>

#include "host/ui_thread.h"

namespace velmora::host {

namespace detail {
// Set by AppBuilder::build on the thread that becomes the UI thread.
std::atomic<std::thread::id> g_ui_thread{};
}  // namespace detail

void post_to_ui(std::move_only_function<void()> task) {
  using Task = std::move_only_function<void()>;
  auto* owned = new Task(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool is_ui_thread() {
  return detail::g_ui_thread.load() == std::this_thread::get_id();
}

}  // namespace velmora::host
