// app.cpp's window-system and engine calls on Win32 and the Edge web view.

#include <fmt/format.h>

#include "host/engine.h"
#include "host/engine_win32.h"
#include "host/ui_thread.h"
#include "logging/log.h"

namespace velmora::host {

Result<void> open_display(const AppConfig&) {
  // The engine's objects live in this thread's single-threaded apartment;
  // S_FALSE (already initialised here) is as good.
  if (const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com))
    return fail(hresult_error("CoInitializeEx", com));
  // The manifest asks for it already; a host without that manifest (a test
  // program) gets the same from here. Refused when already set, which is fine.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (auto queue = detail::start_ui_queue(); !queue.has_value())
    return fail(queue.error());
  return register_window_class();
}

void run_loop(App::State& state, void (*on_ready)(App::State&)) {
  post_to_ui([&state, on_ready] { on_ready(state); });
  detail::wake_ui_queue();
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void quit_loop(App::State&) {
  PostQuitMessage(0);
}

void close_engine(NativeWindow& window) {
  forget_frames(window);
  for (auto& remove : window.unsubscribe) remove();
  window.unsubscribe.clear();
  if (window.controller)
    window.controller->Close();
  window.webview.Reset();
  window.controller.Reset();
}

void destroy_quietly(NativeWindow& window) {
  close_engine(window);
  // Without its window pointer, the window procedure raises no event.
  SetWindowLongPtrW(window.hwnd, GWLP_USERDATA, 0);
  DestroyWindow(window.hwnd);
}

void destroy_window(NativeWindow& window) {
  DestroyWindow(window.hwnd);  // WM_DESTROY unregisters it and may end the run
}

void set_window_shown(NativeWindow& window, bool shown) {
  ShowWindow(window.hwnd, shown ? SW_SHOW : SW_HIDE);
  if (window.controller)
    window.controller->put_IsVisible(shown ? TRUE : FALSE);
}

void evaluate_in_page(NativeWindow& window, std::string script,
                      std::function<void(Result<std::string>)> done) {
  if (!window.webview) {
    done(fail(fmt::format("the web view of `{}` is not ready", window.label)));
    return;
  }
  auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler,
      [done](HRESULT result, LPCWSTR json) -> HRESULT {
        if (FAILED(result))
          done(fail(hresult_error("ExecuteScript", result)));
        else
          done(json ? narrow(json) : std::string("null"));
        return S_OK;
      });
  const HRESULT started = window.webview->ExecuteScript(widen(script).c_str(), handler.Get());
  if (FAILED(started))
    done(fail(hresult_error("ExecuteScript", started)));
}

void load_url(NativeWindow& window, std::string_view url) {
  // Until the document-created scripts are in place, a document may miss
  // the page API; the last address waits for them.
  if (!window.webview || window.scripts_pending > 0) {
    window.pending_url = std::string(url);
    return;
  }
  if (const HRESULT result = window.webview->Navigate(widen(url).c_str()); FAILED(result)) {
    VLOG_ERROR("app_lib", "{}", hresult_error("Navigate", result).message);
  }
}

std::string page_url(const NativeWindow& window) {
  if (!window.webview)
    return {};
  CoTaskString source;
  if (FAILED(window.webview->get_Source(source.out())))
    return {};
  return source.utf8();
}

namespace {

constexpr std::string_view kRuntimePage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

bool runtime_missing(HRESULT code) {
  for (const DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_MOD_NOT_FOUND,
                            ERROR_PROC_NOT_FOUND, ERROR_BAD_EXE_FORMAT}) {
    if (code == HRESULT_FROM_WIN32(error))
      return true;
  }
  return false;
}

// The text of the box, by what the error's code says went wrong.
std::string failure_text(const std::string& product, const Error& error) {
  const auto code = static_cast<HRESULT>(error.os_code);
  if (runtime_missing(code)) {
    return fmt::format(
        "{0} cannot start because the Microsoft Edge WebView2 Runtime is not installed on this "
        "computer, or could not be started.\n\n"
        "Install the Evergreen WebView2 Runtime from Microsoft's download page ({2}), or ask "
        "your IT department for its installer, then start {0} again.\n\nDetails: {1}",
        product, error.message, kRuntimePage);
  }
  switch (code) {
    case kRuntimeTooOld:
      return fmt::format(
          "{0} cannot start because the Microsoft Edge WebView2 Runtime on this computer is too "
          "old for it.\n\n"
          "Install the current Evergreen WebView2 Runtime from Microsoft's download page ({2}), "
          "or ask your IT department for its installer, then start {0} again.\n\nDetails: {1}",
          product, error.message, kRuntimePage);
    case E_ACCESSDENIED:
      return fmt::format(
          "{0} cannot start because access was denied to the Microsoft Edge WebView2 Runtime or "
          "to the folder where {0} keeps its browsing data.\n\n"
          "Ask your IT department to check the permissions of this account, then start {0} "
          "again.\n\nDetails: {1}",
          product, error.message);
    default:
      return fmt::format(
          "{0} cannot go on because the Microsoft Edge WebView2 Runtime failed (error "
          "0x{2:08X}).\n\n"
          "Start {0} again. If this keeps happening, reinstall the Evergreen WebView2 Runtime "
          "from Microsoft's download page ({3}) or ask your IT department.\n\nDetails: {1}",
          product, error.message, static_cast<std::uint32_t>(code), kRuntimePage);
  }
}

}  // namespace

void tell_user_engine_failed(const App::State& state, const Error& error) {
  const std::string product =
      state.config.product_name.empty() ? std::string("Velmora") : state.config.product_name;
  // No owner: the program's windows are hidden by now. The title is the
  // product's name, by which the start-up test finds the box.
  MessageBoxW(nullptr, widen(failure_text(product, error)).c_str(), widen(product).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace velmora::host
