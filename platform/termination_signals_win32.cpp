#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "platform/termination_signals.h"

namespace velmora::platform {

namespace {

// How long a console close, log-off, shut-down or session end is held back
// before Windows may end the process; the console gives about 5 s in all.
constexpr DWORD kHoldMilliseconds = 4500;

constexpr wchar_t kWindowClass[] = L"VelmoraSessionWatch";

class Router {
 public:
  ~Router() {
    if (m_stopped)
      SetEvent(m_stopped);
    if (m_thread.joinable())
      m_thread.join();
    if (m_stopped)
      CloseHandle(m_stopped);
  }

  Result<void> route(TerminationHandler handler) {
    const std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
    if (m_thread.joinable())
      return {};
    m_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_stopped == nullptr)
      return fail(Error::from_call("CreateEventW", static_cast<int>(GetLastError())));
    if (!SetConsoleCtrlHandler(on_console_event, TRUE))
      return fail(Error::from_call("SetConsoleCtrlHandler", static_cast<int>(GetLastError())));
    m_thread = std::jthread([this] { watch_session(); });
    return {};
  }

  void deliver(const TerminationRequest& request) {
    TerminationHandler handler;
    {
      const std::lock_guard lock(m_mutex);
      handler = m_handler;
    }
    if (handler)
      handler(request);
  }

  // Once the call returns Windows may end the process at once; the exit
  // path on the UI thread gets this long to stop the backend first.
  void hold() const { WaitForSingleObject(m_stopped, kHoldMilliseconds); }

  static Router& instance() {
    static Router router;
    return router;
  }

 private:
  // Runs on a thread the system starts for each event.
  static BOOL WINAPI on_console_event(DWORD type) {
    Router& router = instance();
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        router.deliver({kInterruptExitStatus, "Ctrl-C"});
        return TRUE;
      case CTRL_CLOSE_EVENT:
        router.deliver({kHangUpExitStatus, "console close"});
        router.hold();
        return TRUE;
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        router.deliver({kTerminateExitStatus, "log-off or shut-down"});
        router.hold();
        return TRUE;
      default:
        return FALSE;
    }
  }

  static LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;  // the program never objects to the session ending
      case WM_ENDSESSION:
        if (wparam != FALSE) {
          Router& router = instance();
          router.deliver({kTerminateExitStatus, "session end"});
          router.hold();
        }
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // A hidden top-level window: a message-only one would not be sent the
  // session's end, and a windowed program has no console to be told by.
  void watch_session() {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = on_window_message;
    window_class.hInstance = module;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassW(&window_class) == 0)
      return;
    HWND window = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  module, nullptr);
    if (window == nullptr)
      return;
    // The stop event ends the loop, even before the first message arrives.
    for (;;) {
      const DWORD woken = MsgWaitForMultipleObjects(1, &m_stopped, FALSE, INFINITE, QS_ALLINPUT);
      if (woken != WAIT_OBJECT_0 + 1)
        break;
      MSG message{};
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    DestroyWindow(window);
  }

  std::mutex m_mutex;
  TerminationHandler m_handler;  // guarded by m_mutex
  HANDLE m_stopped = nullptr;    // set when the process is on its way out
  std::jthread m_thread;         // the hidden window's message loop
};

}  // namespace

Result<void> route_termination_requests(TerminationHandler handler) {
  return Router::instance().route(std::move(handler));
}

}  // namespace velmora::platform
