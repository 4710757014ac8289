// The main window on Win32: created from the record, per-monitor DPI aware
// (sizes in the record are logical pixels, scaled by the window's DPI), with
// the program's icon, closing through the close-request flow. Its web view
// fills the client area once the engine has made it (web_context_win32.cpp).

#include <fmt/format.h>

#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/engine_win32.h"
#include "host/window_events.h"
#include "logging/log.h"

namespace velmora::host {
namespace {

// Registration and CreateWindowExW must use the same class name, so register_window_class has to
// succeed before the first create_window.
constexpr wchar_t kWindowClass[] = L"VelmoraWindow";
// The icon group of velmora.rc.
constexpr WORD kIconId = 32512;

// What the window procedure needs before the window is registered in the
// state (WM_GETMINMAXINFO comes during CreateWindowExW).
struct Creation {
  // Borrowed: create_window owns the record while CreateWindowExW runs, and the Creation itself
  // lives on its stack, so it is read only in WM_NCCREATE.
  NativeWindow* native;
};

// Null until WM_NCCREATE stores the record, and again once destroyed() has cleared it.
NativeWindow* native_of(HWND hwnd) {
  return reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

int scaled(double logical, UINT dpi) {
  // Adding 0.5 before the cast rounds non-negative sizes to the nearest pixel: 101 logical pixels
  // at 144 DPI are 151.5, which becomes 152.
  return static_cast<int>(logical * dpi / USER_DEFAULT_SCREEN_DPI + 0.5);
}

// The outer size that gives an inner (client) size of width x height logical
// pixels at the window's DPI.
SIZE outer_size(HWND hwnd, double width, double height) {
  const UINT dpi = GetDpiForWindow(hwnd);
  RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
  // The styles are read back from the window, so the frame is computed for what it really has, not
  // for what the settings asked.
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
  // The adjustment grows the rectangle outwards from a client area at 0,0, so left and top usually
  // turn negative and the size must be a difference.
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

const WindowSettings* settings_of(const NativeWindow& native) {
  for (const WindowConfig& window : native.state->config.windows) {
    if (window.window.label == native.label)
      return &window.window;
  }
  // A window whose label is not in the configuration gets no size limits.
  return nullptr;
}

void limit_size(HWND hwnd, const NativeWindow& native, MINMAXINFO& limits) {
  const WindowSettings* settings = settings_of(native);
  if (settings == nullptr)
    return;
  if (settings->min_width || settings->min_height) {
    // A missing side counts as 0, leaving just the frame: a minimum width of 400 alone at 144 DPI
    // gives a client area of 600 x 0 before the frame is added.
    const SIZE min =
        outer_size(hwnd, settings->min_width.value_or(0), settings->min_height.value_or(0));
    limits.ptMinTrackSize = POINT{min.cx, min.cy};
  }
  if (settings->max_width || settings->max_height) {
    // A missing maximum becomes a million logical pixels, far beyond a real desktop, so only the
    // given side restricts.
    const SIZE max =
        outer_size(hwnd, settings->max_width.value_or(1e6), settings->max_height.value_or(1e6));
    limits.ptMaxTrackSize = POINT{max.cx, max.cy};
  }
}

void fit_webview(HWND hwnd, NativeWindow& native) {
  if (!native.controller)
    return;
  RECT client{};
  GetClientRect(hwnd, &client);
  native.controller->put_Bounds(client);
}

void close_requested(NativeWindow& native) {
  // Copied first, because the listeners may free the record during the report; after it, only the
  // handle is examined.
  const HWND hwnd = native.hwnd;
  // The window may be gone already when the listeners closed it.
  if (report_close_request(native) && IsWindow(hwnd) && native_of(hwnd) != nullptr)
    DestroyWindow(hwnd);
}

void destroyed(NativeWindow* native) {
  // Cleared first, so messages that still arrive during the teardown, WM_NCDESTROY among them,
  // find no record and get the default handling.
  SetWindowLongPtrW(native->hwnd, GWLP_USERDATA, 0);
  // The engine is closed while the record still exists; the next call frees it.
  close_engine(*native);
  window_destroyed(native);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    const auto* creation = static_cast<const Creation*>(create->lpCreateParams);
    // Stored at the first message that carries the creation parameter, so the later messages of
    // CreateWindowExW already find the record.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->native));
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  NativeWindow* native = native_of(hwnd);
  // The first WM_GETMINMAXINFO comes before WM_NCCREATE and takes this path, as do messages after
  // destroyed().
  if (native == nullptr)
    return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETMINMAXINFO:
      // The system fills the structure in beforehand, so limits left untouched keep their
      // defaults.
      limit_size(hwnd, *native, *reinterpret_cast<MINMAXINFO*>(lparam));
      return 0;
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      // Does nothing until the engine has delivered its controller, so sizes reported before then
      // do not reach the view.
      fit_webview(hwnd, *native);
      if (native->controller)
        native->controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // The view does not learn of its parent's moves by itself, and needs them to place things
      // such as drop-down lists.
      if (native->controller)
        native->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      // Keyboard focus given to the frame is passed on to the page, which would otherwise get no
      // keys.
      if (native->controller)
        native->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      close_requested(*native);
      // The default handling of WM_CLOSE would destroy the window even when the page holds it.
      return 0;
    case WM_DESTROY:
      // The record is freed when this returns, so `native` must not be used afterwards.
      destroyed(native);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// At the system's icon size (32 x 32 when it reports none). No icon is not an
// error: the window then has the system's default.
void set_icons(HWND hwnd) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto load = [instance](int width, int height) {
    // LR_SHARED leaves the icon with the system, so the handles are not destroyed here.
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconId), IMAGE_ICON,
                                         width > 0 ? width : 32, height > 0 ? height : 32,
                                         LR_DEFAULTCOLOR | LR_SHARED));
  };
  const HICON big = load(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  if (big == nullptr) {
    VLOG_WARN("app_lib", "The window icon could not be loaded: {}",
              os_error_description(static_cast<int>(GetLastError())));
    return;
  }
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  const int small_side = GetSystemMetrics(SM_CXSMICON);
  if (const HICON small = load(small_side, GetSystemMetrics(SM_CYSMICON)))
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

DWORD window_style(const WindowSettings& config) {
  // WS_POPUP contains none of the bits removed below, so those settings change the style only of a
  // decorated window.
  DWORD style = config.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (!config.resizable)
    style &= ~static_cast<DWORD>(WS_THICKFRAME);
  if (!config.maximizable)
    style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!config.minimizable)
    style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  return style;
}

}  // namespace

Result<void> register_window_class() {
  // The class is registered once per process; a failed attempt leaves the flag false, so a later
  // call tries again.
  static bool registered = false;
  if (registered)
    return {};
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // The class expects a system colour index plus one, which keeps index 0 distinct from a null
  // brush.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0)
    return fail(Error::from_call("RegisterClassExW", static_cast<int>(GetLastError())));
  registered = true;
  return {};
}

void dispatch_page_event(NativeWindow& window, std::string_view name,
                         const nlohmann::json& detail) {
  // Before the engine has made the view the page misses the event, but the listeners below still
  // hear it.
  if (window.webview)
    window.webview->ExecuteScript(widen(page_event_script(name, detail)).c_str(), nullptr);
  emit_page_event(*window.state, window.label, name, detail);
}

Result<NativeWindow*> create_window(App::State& state, const WindowConfig& config) {
  if (state.find(config.window.label)) {
    return fail(fmt::format("a window with label `{}` already exists", config.window.label));
  }
  auto native = std::make_unique<NativeWindow>();
  native->state = &state;
  native->label = config.window.label;
  const WindowSettings& settings = config.window;

  // State and label are filled in above because the window procedure may read both before
  // CreateWindowExW returns.
  Creation creation{native.get()};
  DWORD ex_style = 0;
  if (settings.always_on_top)
    ex_style |= WS_EX_TOPMOST;
  if (settings.skip_taskbar)
    ex_style |= WS_EX_TOOLWINDOW;
  // The size is left to the system here, as the DPI that scales it is known only once the window
  // exists.
  const HWND hwnd =
      CreateWindowExW(ex_style, kWindowClass, widen(settings.title).c_str(), window_style(settings),
                      settings.x ? static_cast<int>(*settings.x) : CW_USEDEFAULT,
                      settings.y ? static_cast<int>(*settings.y) : CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), &creation);
  if (hwnd == nullptr)
    return fail(Error::from_call("CreateWindowExW", static_cast<int>(GetLastError())));
  native->hwnd = hwnd;

  // The restore size, in the window's own DPI, before it is maximised.
  const SIZE outer = outer_size(hwnd, settings.width, settings.height);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // Without both coordinates the window stays where the system put it, and the zeros passed below
  // are ignored.
  if (!settings.x || !settings.y)
    flags |= SWP_NOMOVE;
  SetWindowPos(hwnd, nullptr, settings.x ? static_cast<int>(*settings.x) : 0,
               settings.y ? static_cast<int>(*settings.y) : 0, outer.cx, outer.cy, flags);
  set_icons(hwnd);

  NativeWindow* created = native.get();
  state.windows.push_back(std::move(native));
  if (settings.visible) {
    int show = settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    if (!settings.focus || !settings.focusable)
      show = settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNOACTIVATE;
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
  }
  // Started last, when the record has its handle and belongs to the state; the message handlers
  // skip the view until its controller exists.
  start_webview(state, *created);
  return created;
}

}  // namespace velmora::host
