// The "window" facility on Win32; the commands and their answers are those
// of builtin_window_gtk.cpp. Positions and sizes are physical pixels, as the
// per-monitor aware window reports them; the scale factor is the window's
// DPI over 96.

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/builtin_facilities.h"
#include "host/command_args.h"

namespace velmora::host {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The bits are read from the window on each call, so the flags built on them follow later style
// changes.
LONG_PTR style(NativeWindow& w) {
  return GetWindowLongPtrW(w.hwnd, GWL_STYLE);
}

// The cast comes before the division to keep the fraction: a window at 144 DPI gives 144 / 96 =
// 1.5, where whole numbers would give 1.
double scale(NativeWindow& w) {
  return static_cast<double>(GetDpiForWindow(w.hwnd)) / USER_DEFAULT_SCREEN_DPI;
}

// Each element is a pair led by a string, which the JSON library reads as an object, not as an
// array of arrays; the ordered type keeps x before y.
ordered_json point(LONG x, LONG y) {
  return ordered_json{{"x", x}, {"y", y}};
}
ordered_json extent(LONG width, LONG height) {
  return ordered_json{{"width", width}, {"height", height}};
}

// A null handle, or a monitor that can no longer be queried, becomes JSON null, so callers pass on
// whatever the monitor lookup gave them without a check.
ordered_json monitor_json(HMONITOR monitor) {
  MONITORINFOEXW info{};
  // GetMonitorInfoW tells the extended structure from the plain one by this size; it must be set
  // before the call, or szDevice is not filled.
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
    return nullptr;
  // These defaults stand when the library or the function is not found, which gives a scale factor
  // of 1.
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI;
  UINT dpi_y = USER_DEFAULT_SCREEN_DPI;
  // Through the window's DPI awareness: per-monitor, so the monitor's own.
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // GetModuleHandleW only finds a library that is already loaded and takes no reference, so there
  // is nothing to free here.
  if (const HMODULE shcore = GetModuleHandleW(L"shcore.dll")) {
    if (auto get_dpi = reinterpret_cast<GetDpi>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor"))))
      get_dpi(monitor, 0, &dpi_x, &dpi_y);
  }
  // Coordinates are those of the whole desktop, so a monitor left of the primary one has negative
  // ones: left -1920 and right 0 still give a width of 1920.
  const RECT& area = info.rcMonitor;
  ordered_json out;
  out["name"] = narrow(info.szDevice);
  out["position"] = point(area.left, area.top);
  out["size"] = extent(area.right - area.left, area.bottom - area.top);
  out["scaleFactor"] = static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI;
  return out;
}

// The client rectangle starts at 0,0, so it carries only a size; moving it by the client origin's
// screen position makes it comparable with outer_rect. An 800 x 600 client area at 108,131 becomes
// 108,131 to 908,731.
RECT inner_rect(NativeWindow& w) {
  RECT rect{};
  GetClientRect(w.hwnd, &rect);
  POINT origin{0, 0};
  ClientToScreen(w.hwnd, &origin);
  OffsetRect(&rect, origin.x, origin.y);
  return rect;
}

RECT outer_rect(NativeWindow& w) {
  RECT rect{};
  GetWindowRect(w.hwnd, &rect);
  return rect;
}

// A missing value, or one that is not a DWORD, counts as light. The registry is read on each call,
// so a changed setting shows in the next answer.
bool prefers_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  // 0 when the user chose the dark mode for applications.
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}

void add_flags(App::State& state, std::vector<Command>& commands) {
  // The lambdas must capture nothing, since they are stored as plain function pointers. Those
  // returning a Win32 BOOL spell out bool, as the int they would otherwise return does not fit the
  // pointer type. WS_CAPTION is two bits, so both are compared: a window with only a border has
  // one of them and is not decorated.
  const std::pair<const char*, bool (*)(NativeWindow&)> flags[] = {
      {"is_maximized", [](NativeWindow& w) -> bool { return IsZoomed(w.hwnd); }},
      {"is_minimized", [](NativeWindow& w) -> bool { return IsIconic(w.hwnd); }},
      {"is_fullscreen", [](NativeWindow&) { return false; }},
      {"is_focused", [](NativeWindow& w) { return GetForegroundWindow() == w.hwnd; }},
      {"is_decorated", [](NativeWindow& w) { return (style(w) & WS_CAPTION) == WS_CAPTION; }},
      {"is_resizable", [](NativeWindow& w) { return (style(w) & WS_THICKFRAME) != 0; }},
      {"is_maximizable", [](NativeWindow& w) { return (style(w) & WS_MAXIMIZEBOX) != 0; }},
      {"is_minimizable", [](NativeWindow& w) { return (style(w) & WS_MINIMIZEBOX) != 0; }},
      {"is_closable",
       [](NativeWindow& w) {
         // FALSE asks for the window's present menu; TRUE would reset it. A window without a
         // system menu counts as closable, but one whose menu lacks the close item does not:
         // GetMenuState then returns all bits set, MF_GRAYED among them.
         const HMENU menu = GetSystemMenu(w.hwnd, FALSE);
         return menu == nullptr || (GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) == 0;
       }},
      {"is_visible", [](NativeWindow& w) -> bool { return IsWindowVisible(w.hwnd); }},
      {"is_enabled", [](NativeWindow& w) -> bool { return IsWindowEnabled(w.hwnd); }},
      {"is_always_on_top",
       [](NativeWindow& w) {
         // Topmost is an extended style, which style() does not read.
         return (GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
       }},
  };
  // The table ends with this function, but the names are literals and the functions static, so the
  // commands may go on using them.
  for (const auto& [name, flag] : flags) commands.push_back(window_flag(state, name, flag));
}

// Right and bottom edges lie just outside a rectangle, so a size is the plain difference of the
// edges, with no 1 added.
void add_geometry(App::State& state, std::vector<Command>& commands) {
  commands.push_back(window_query(state, "inner_position", [](NativeWindow& w, const auto&) {
    const RECT rect = inner_rect(w);
    return json_text(point(rect.left, rect.top));
  }));
  commands.push_back(window_query(state, "outer_position", [](NativeWindow& w, const auto&) {
    const RECT rect = outer_rect(w);
    return json_text(point(rect.left, rect.top));
  }));
  commands.push_back(window_query(state, "inner_size", [](NativeWindow& w, const auto&) {
    const RECT rect = inner_rect(w);
    return json_text(extent(rect.right - rect.left, rect.bottom - rect.top));
  }));
  commands.push_back(window_query(state, "outer_size", [](NativeWindow& w, const auto&) {
    const RECT rect = outer_rect(w);
    return json_text(extent(rect.right - rect.left, rect.bottom - rect.top));
  }));
  commands.push_back(window_query(state, "scale_factor", [](NativeWindow& w, const auto&) {
    return json_text(json(scale(w)));
  }));
  commands.push_back(window_query(state, "cursor_position", [](NativeWindow&, const auto&) {
    POINT at{};
    // Windows can refuse this, for instance while another desktop has the input. Both returns are
    // wrapped in CommandReply because the lambda declares no return type and needs a single one.
    if (!GetCursorPos(&at))
      return CommandReply(std::unexpected(std::string("the cursor position is not available")));
    return CommandReply(json_text(point(at.x, at.y)));
  }));
}

// `list` is the array available_monitors passes through the enumeration. Returning TRUE asks for
// the next monitor; FALSE would end the list here.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<ordered_json*>(list)->push_back(monitor_json(monitor));
  return TRUE;
}

void add_monitors(App::State& state, std::vector<Command>& commands) {
  // A window that touches no monitor gets null instead of the nearest one.
  commands.push_back(window_query(state, "current_monitor", [](NativeWindow& w, const auto&) {
    return json_text(monitor_json(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONULL)));
  }));
  // The primary monitor has its top left corner at 0,0, so that point finds it.
  commands.push_back(window_query(state, "primary_monitor", [](NativeWindow&, const auto&) {
    return json_text(monitor_json(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)));
  }));
  commands.push_back(window_query(state, "available_monitors", [](NativeWindow&, const auto&) {
    ordered_json list = ordered_json::array();
    // The enumeration finishes before it returns, so handing out the address of a local is sound.
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
    return json_text(list);
  }));
  // x is checked before y, so a call lacking both hears about x. A point between or beyond the
  // monitors gives null.
  commands.push_back(window_query(
      state, "monitor_from_point", [](NativeWindow&, const CommandArgs& args) -> CommandReply {
        auto x = args.required_i32("x");
        if (!x.has_value())
          return std::unexpected(x.error());
        auto y = args.required_i32("y");
        if (!y.has_value())
          return std::unexpected(y.error());
        return json_text(monitor_json(MonitorFromPoint(POINT{*x, *y}, MONITOR_DEFAULTTONULL)));
      }));
}

}  // namespace

Facility window_facility(App::State& state) {
  Facility facility;
  facility.name = "window";
  auto& commands = facility.commands;
  commands.push_back(window_query(state, "title", [](NativeWindow& w, const auto&) {
    // The reported length can exceed the real one, so it only sizes the buffer, with one more
    // place for the terminator; the count GetWindowTextW returns then cuts the string. For "abc"
    // that is a buffer of 4 cut to 3.
    const int length = GetWindowTextLengthW(w.hwnd);
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(w.hwnd, title.data(), length + 1)));
    return json_text(json(narrow(title)));
  }));
  commands.push_back(window_query(state, "theme", [](NativeWindow&, const auto&) {
    return json_text(json(prefers_dark() ? "dark" : "light"));
  }));
  add_shared_window_commands(state, commands);
  add_flags(state, commands);
  add_geometry(state, commands);
  add_monitors(state, commands);
  commands.push_back(
      window_query(state, "internal_toggle_maximize", [](NativeWindow& w, const auto&) {
        // As the title bar's button: nothing for a window that cannot be resized.
        if ((style(w) & WS_THICKFRAME) != 0)
          ShowWindow(w.hwnd, IsZoomed(w.hwnd) ? SW_RESTORE : SW_MAXIMIZE);
        return json_null();
      }));
  return facility;
}

}  // namespace velmora::host
