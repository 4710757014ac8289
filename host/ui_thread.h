#pragma once

// The UI thread runs the GLib main loop: GTK, WebKit, windows and the
// command registry belong to it.

#include <functional>

namespace velmora::host {

// Queues `task` to run once on the UI thread's main loop. Callable from any
// thread. Tasks run in the order they were posted. A task still queued when
// the loop ends is destroyed without running.
void post_to_ui(std::move_only_function<void()> task);

// True on the thread that built the application (the UI thread).
[[nodiscard]] bool is_ui_thread();

}  // namespace velmora::host
