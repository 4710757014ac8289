// The "webview" facility. Commands about one web view take an optional
// `label` (default: the calling web view); positions and sizes are physical
// pixels, the position relative to its window's client area.
//
//   get_all_webviews           [{label, windowLabel}]
//   webview_position {label?}  {x, y}
//   webview_size {label?}      {width, height}
//   internal_toggle_devtools {label?}
//                              opens the engine's inspector, or closes it when
//                              open; null

#include "host/app_state.h"
#include "host/builtin_facilities.h"

namespace velmora::host {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

GtkAllocation allocation(NativeWindow& window) {
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.webview), &area);
  return area;
}

void toggle_inspector(WebKitWebView* webview) {
  // The inspector needs the developer extras; they are off until asked for.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(webview), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(webview);
  // The inspector has a web view of its own exactly while it is open.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

}  // namespace

Facility webview_facility(App::State& state) {
  Facility facility{.name = "webview", .commands = {}, .init = {}};
  auto& commands = facility.commands;
  commands.push_back(all_webviews_command(state));
  commands.push_back(webview_command(state, "webview_position", [](NativeWindow& w) {
    const GtkAllocation area = allocation(w);
    const int factor = gtk_widget_get_scale_factor(GTK_WIDGET(w.webview));
    return json_text(ordered_json{{"x", area.x * factor}, {"y", area.y * factor}});
  }));
  commands.push_back(webview_command(state, "webview_size", [](NativeWindow& w) {
    const GtkAllocation area = allocation(w);
    const int factor = gtk_widget_get_scale_factor(GTK_WIDGET(w.webview));
    return json_text(
        ordered_json{{"width", area.width * factor}, {"height", area.height * factor}});
  }));
  commands.push_back(webview_command(state, "internal_toggle_devtools", [](NativeWindow& w) {
    toggle_inspector(w.webview);
    return json_null();
  }));
  return facility;
}

}  // namespace velmora::host
