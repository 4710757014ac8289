// The stand-in's machinery: journal, UI-thread queue, reference counts and
// the report written when the program ends.

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "standin.h"

namespace velmora::standin {
namespace {

std::mutex g_journal_lock;
std::FILE* g_journal = nullptr;
std::atomic<DWORD> g_ui_thread{0};

std::mutex g_objects_lock;
std::vector<Tracked*> g_objects;  // every object ever made; never freed

constexpr UINT kRun = WM_APP + 7;
constexpr UINT kProbe = WM_APP + 8;
HWND g_queue = nullptr;
std::mutex g_queue_lock;
std::deque<std::function<void()>> g_tasks;
int g_callback_depth = 0;
bool g_nested_reported = false;

LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kProbe || message == kRun) {
    // A modal loop inside a handler of the program dispatches this.
    if (g_callback_depth > 0 && !g_nested_reported) {
      // Set first, so that only the first nested loop of the process is reported.
      g_nested_reported = true;
      fault("the program ran a message loop inside an engine callback");
    }
  }
  if (message == kRun) {
    std::function<void()> task;
    {
      const std::lock_guard lock(g_queue_lock);
      if (g_tasks.empty())
        return 0;
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    // The queue lock is already released here: a task may call post, which takes the same
    // non-recursive mutex and would deadlock.
    task();
    return 0;
  }
  if (message == WM_TIMER) {
    // A Windows timer repeats until it is killed; this keeps it from firing again while the task
    // runs or after the task is deleted.
    KillTimer(hwnd, wparam);
    auto* task = reinterpret_cast<std::function<void()>*>(wparam);
    (*task)();
    delete task;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void write_report() {
  journal({{"event", "report"}, {"live", live_objects()}});
}

// Appends one line of JSON and flushes it, so earlier entries outlast a crash of the program. With
// no path set, or a file that cannot be opened, the entry is dropped and the next call tries
// again.
void journal(json entry) {
  const std::lock_guard lock(g_journal_lock);
  if (g_journal == nullptr) {
    const char* path = std::getenv("VELMORA_STANDIN_JOURNAL");
    if (path == nullptr)
      return;
    g_journal = std::fopen(path, "ab");
    if (g_journal == nullptr)
      return;
  }
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
  const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), g_journal);
  std::fflush(g_journal);
}

void fault(const std::string& what) {
  journal({{"event", "fault"}, {"what", what}});
}

// The first caller's thread stays the UI thread for good. The message-only window belongs to it,
// so posted tasks run only when that thread dispatches messages.
void set_ui_thread() {
  if (g_ui_thread.load() != 0)
    return;
  g_ui_thread = GetCurrentThreadId();
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = queue_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelmoraStandinQueue";
  RegisterClassExW(&window_class);
  g_queue = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                            nullptr, window_class.hInstance, nullptr);
}

void check_thread(const std::string& kind, const char* call) {
  const DWORD ui = g_ui_thread.load();
  if (ui != 0 && GetCurrentThreadId() != ui)
    fault(kind + "::" + call + " called off the UI thread");
}

// Queues the task before its message, so that kRun finds it there. The task runs from the message
// loop, not inside this call, and tasks are taken in the order they were queued.
void post(std::function<void()> task) {
  {
    const std::lock_guard lock(g_queue_lock);
    g_tasks.push_back(std::move(task));
  }
  PostMessageW(g_queue, kRun, 0, 0);
}

// The heap address of the task doubles as the timer id, which is how queue_proc finds the task to
// run and delete.
void post_after(unsigned milliseconds, std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  SetTimer(g_queue, reinterpret_cast<UINT_PTR>(held), milliseconds, nullptr);
}

// Leaves a kProbe in the queue. If the callback pumps messages, queue_proc gets it while the depth
// is above 0 and reports a fault; if not, leave_callback has lowered the depth by then and the
// probe does nothing.
void enter_callback() {
  ++g_callback_depth;
  PostMessageW(g_queue, kProbe, 0, 0);
}

void leave_callback() {
  --g_callback_depth;
}

std::wstring widen(const std::string& utf8) {
  if (utf8.empty())
    return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string narrow(const wchar_t* utf16) {
  if (utf16 == nullptr || *utf16 == 0)
    return {};
  // A length of -1 counts the terminator too: "ab" needs 3 bytes, and pop_back then leaves 2.
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, text.data(), length, nullptr, nullptr);
  text.pop_back();
  return text;
}

HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  // Includes the terminator: "abc" takes (3 + 1) * 2 = 8 bytes. The caller frees them with
  // CoTaskMemFree.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
  return S_OK;
}

Tracked::Tracked(std::string kind) : m_kind(std::move(kind)) {
  const std::lock_guard lock(g_objects_lock);
  g_objects.push_back(this);
}

ULONG Tracked::add_reference() {
  check_thread(m_kind, "AddRef");
  if (m_dead)
    fault(m_kind + " used after its last release");
  return static_cast<ULONG>(++m_references);
}

// The last release runs teardown but does not delete the object, so m_dead can still be read and a
// later AddRef or Release is journalled as a fault.
ULONG Tracked::release_reference() {
  check_thread(m_kind, "Release");
  if (m_dead || m_references.load() <= 0) {
    fault(m_kind + " released once more than it was referenced");
    return 0;
  }
  const long left = --m_references;
  if (left == 0) {
    m_dead = true;
    teardown();
  }
  return static_cast<ULONG>(left);
}

json live_objects() {
  std::map<std::string, int> counts;
  const std::lock_guard lock(g_objects_lock);
  for (const Tracked* object : g_objects) {
    if (object->alive())
      ++counts[object->kind()];
  }
  return counts;
}

}  // namespace velmora::standin

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // The program has ended and released (or not) what it held.
  if (reason == DLL_PROCESS_DETACH)
    velmora::standin::write_report();
  return TRUE;
}
