// post_to_ui on Windows: tasks wait in a queue of their own, and a message to
// a message-only window of the UI thread wakes it to run them. The messages
// carry nothing, so a wake-up that arrives after the run has ended (or never)
// loses no task and frees nothing twice.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "host/app_state.h"
#include "host/ui_thread.h"

namespace velmora::host {

namespace detail {
std::atomic<std::thread::id> g_ui_thread{};
}  // namespace detail

namespace {

constexpr UINT kRunTasks = WM_APP + 1;

struct PostedTask {
  std::uint64_t generation;
  std::move_only_function<void()> run;
};

std::mutex g_lock;
std::deque<PostedTask> g_tasks;  // guarded by g_lock
HWND g_window = nullptr;         // set once, on the UI thread
std::atomic<std::uint64_t> g_generation{0};

void run_tasks() {
  // One task at a time, unlocked while it runs: a task may post more.
  for (;;) {
    PostedTask task;
    {
      const std::lock_guard lock(g_lock);
      if (g_tasks.empty())
        return;
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    if (task.generation == g_generation.load())
      task.run();
  }
}

LRESULT CALLBACK queue_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasks) {
    run_tasks();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

namespace detail {

Result<void> start_ui_queue() {
  g_ui_thread.store(std::this_thread::get_id());
  if (g_window != nullptr)
    return {};
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = queue_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelmoraUiQueue";
  if (RegisterClassExW(&window_class) == 0)
    return fail(Error::from_call("RegisterClassExW", static_cast<int>(GetLastError())));
  g_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, window_class.hInstance, nullptr);
  if (g_window == nullptr)
    return fail(Error::from_call("CreateWindowExW", static_cast<int>(GetLastError())));
  return {};
}

void end_ui_run() {
  ++g_generation;
  std::deque<PostedTask> dropped;
  {
    const std::lock_guard lock(g_lock);
    dropped.swap(g_tasks);
  }
  // Destroyed unlocked: a task's captures may post as they go.
}

void wake_ui_queue() {
  if (g_window != nullptr)
    PostMessageW(g_window, kRunTasks, 0, 0);
}

}  // namespace detail

void post_to_ui(std::move_only_function<void()> task) {
  {
    const std::lock_guard lock(g_lock);
    g_tasks.push_back(PostedTask{g_generation.load(), std::move(task)});
  }
  if (g_window != nullptr)
    PostMessageW(g_window, kRunTasks, 0, 0);
}

bool is_ui_thread() {
  return detail::g_ui_thread.load() == std::this_thread::get_id();
}

}  // namespace velmora::host
