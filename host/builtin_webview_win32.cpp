// The "webview" facility on the Edge web view; the commands and their
// answers are those of builtin_webview_gtk.cpp. The web view fills its
// window's client area, in physical pixels.

#include "host/app_state.h"
#include "host/builtin_facilities.h"

namespace velmora::host {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

RECT bounds(NativeWindow& window) {
  RECT area{};
  if (!window.controller || FAILED(window.controller->get_Bounds(&area)))
    GetClientRect(window.hwnd, &area);
  return area;
}

}  // namespace

Facility webview_facility(App::State& state) {
  Facility facility;
  facility.name = "webview";
  auto& commands = facility.commands;
  commands.push_back(all_webviews_command(state));
  commands.push_back(webview_command(state, "webview_position", [](NativeWindow& w) {
    const RECT area = bounds(w);
    return json_text(ordered_json{{"x", area.left}, {"y", area.top}});
  }));
  commands.push_back(webview_command(state, "webview_size", [](NativeWindow& w) {
    const RECT area = bounds(w);
    return json_text(
        ordered_json{{"width", area.right - area.left}, {"height", area.bottom - area.top}});
  }));
  commands.push_back(webview_command(state, "internal_toggle_devtools", [](NativeWindow& w) {
    // The engine's inspector opens in a window of its own; it has no close call.
    if (w.webview) {
      ComPtr<ICoreWebView2Settings> settings;
      if (SUCCEEDED(w.webview->get_Settings(settings.GetAddressOf())) && settings)
        settings->put_AreDevToolsEnabled(TRUE);
      w.webview->OpenDevToolsWindow();
    }
    return json_null();
  }));
  return facility;
}

}  // namespace velmora::host
