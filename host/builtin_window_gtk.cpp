// The "window" facility: read-only queries about a window, plus the
// maximise toggle of its title bar. Every command takes an optional `label`
// (default: the calling window). Positions and sizes are physical pixels
// ({x, y}, {width, height}); a monitor is
// {name, position: {x, y}, size: {width, height}, scaleFactor}.
//
//   title, theme ("light" / "dark"), scale_factor, get_all_windows (labels)
//   is_maximized, is_minimized, is_fullscreen, is_focused, is_decorated,
//   is_resizable, is_maximizable, is_minimizable, is_closable, is_visible,
//   is_enabled, is_always_on_top
//   inner_position, outer_position, inner_size, outer_size, cursor_position
//   current_monitor, primary_monitor, available_monitors,
//   monitor_from_point {x, y} (null when no monitor holds the point)
//   internal_toggle_maximize (null)
//   activity_name, scene_identifier: refused, they belong to mobile systems

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/builtin_facilities.h"
#include "host/command_args.h"

namespace velmora::host {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

GtkWindow* gtk(NativeWindow& window) {
  return GTK_WINDOW(window.window);
}

// Before the window is realised there is no state to report.
GdkWindowState window_state(NativeWindow& window) {
  GdkWindow* native = gtk_widget_get_window(window.window);
  // GTK returns no native window until then. The empty state makes the flags that test its bits
  // read as false instead of failing.
  return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

int scale(NativeWindow& window) {
  // GTK 3 scale factors are whole numbers, so the conversions below can stay in integers.
  return gtk_widget_get_scale_factor(window.window);
}

// GTK reports application pixels, and the factor turns them into physical ones: with a factor of
// 2, the point 100, 50 becomes 200, 100.
ordered_json point(int x, int y, int factor) {
  return ordered_json{{"x", x * factor}, {"y", y * factor}};
}
ordered_json extent(int width, int height, int factor) {
  return ordered_json{{"width", width * factor}, {"height", height * factor}};
}

ordered_json monitor_json(GdkMonitor* monitor) {
  // A missing monitor becomes JSON null, so callers can hand over a failed lookup as it is.
  if (!monitor)
    return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // The monitor's own factor is used, not the window's, because monitors of one display can differ
  // in scale.
  const int factor = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  ordered_json out;
  // The model may be unknown, and building a JSON string from a null pointer is undefined, so the
  // null case is written out.
  out["name"] = model ? ordered_json(model) : ordered_json(nullptr);
  out["position"] = point(area.x, area.y, factor);
  out["size"] = extent(area.width, area.height, factor);
  out["scaleFactor"] = factor;
  return out;
}

GdkDisplay* display_of(NativeWindow& window) {
  return gtk_widget_get_display(window.window);
}

// The client area, excluding the frame the window manager draws.
GdkRectangle inner_rect(NativeWindow& window) {
  GdkRectangle rect{};
  // A realised window is measured through its native window, whose origin is given in root window
  // coordinates. Before that only the toolkit's own idea of position and size exists, and the
  // other branch reports it.
  if (GdkWindow* native = gtk_widget_get_window(window.window)) {
    gdk_window_get_origin(native, &rect.x, &rect.y);
    rect.width = gdk_window_get_width(native);
    rect.height = gdk_window_get_height(native);
  } else {
    gtk_window_get_position(gtk(window), &rect.x, &rect.y);
    gtk_window_get_size(gtk(window), &rect.width, &rect.height);
  }
  return rect;
}

// Adds the window manager's title bar and borders to the inner area. Before the window is realised
// there is no frame to measure, so the inner and outer answers are equal.
GdkRectangle outer_rect(NativeWindow& window) {
  GdkRectangle rect{};
  if (GdkWindow* native = gtk_widget_get_window(window.window))
    gdk_window_get_frame_extents(native, &rect);
  else
    rect = inner_rect(window);
  return rect;
}

bool prefers_dark() {
  // There is no settings object without a default screen; the answer is then light.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return false;
  gboolean dark = FALSE;
  // g_object_get hands out a newly allocated copy of the string, which this function must free. It
  // stays null if the theme has no name, hence the test before the string_view is built.
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  // Themes such as "Adwaita-dark" are dark without the preference.
  const bool dark_theme = theme && std::string_view(theme).ends_with("-dark");
  g_free(theme);
  return dark || dark_theme;
}

void add_flags(App::State& state, std::vector<Command>& commands) {
  // Each entry is a captureless lambda, so it converts to a plain function pointer. Those that
  // return a gboolean, which is an int, spell out `-> bool`, since the pointer type has to match
  // exactly.
  const std::pair<const char*, bool (*)(NativeWindow&)> flags[] = {
      {"is_maximized", [](NativeWindow& w) -> bool { return gtk_window_is_maximized(gtk(w)); }},
      {"is_minimized",
       [](NativeWindow& w) { return (window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
      {"is_fullscreen",
       [](NativeWindow& w) { return (window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
      {"is_focused", [](NativeWindow& w) -> bool { return gtk_window_is_active(gtk(w)); }},
      {"is_decorated", [](NativeWindow& w) -> bool { return gtk_window_get_decorated(gtk(w)); }},
      {"is_resizable", [](NativeWindow& w) -> bool { return gtk_window_get_resizable(gtk(w)); }},
      // Window managers offer maximising exactly to resizable windows; GTK 3
      // has no separate switch.
      {"is_maximizable", [](NativeWindow& w) -> bool { return gtk_window_get_resizable(gtk(w)); }},
      // GTK 3 cannot take minimising away from a normal window.
      {"is_minimizable", [](NativeWindow&) { return true; }},
      {"is_closable", [](NativeWindow& w) -> bool { return gtk_window_get_deletable(gtk(w)); }},
      {"is_visible", [](NativeWindow& w) -> bool { return gtk_widget_get_visible(w.window); }},
      {"is_enabled", [](NativeWindow& w) -> bool { return gtk_widget_get_sensitive(w.window); }},
      {"is_always_on_top",
       [](NativeWindow& w) { return (window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0; }},
  };
  for (const auto& [name, flag] : flags) commands.push_back(window_flag(state, name, flag));
}

void add_geometry(App::State& state, std::vector<Command>& commands) {
  commands.push_back(window_query(state, "inner_position", [](NativeWindow& w, const auto&) {
    const GdkRectangle rect = inner_rect(w);
    return json_text(point(rect.x, rect.y, scale(w)));
  }));
  // The frame's corner, so it differs from inner_position by the left border and the title bar
  // where the window manager draws them.
  commands.push_back(window_query(state, "outer_position", [](NativeWindow& w, const auto&) {
    const GdkRectangle rect = outer_rect(w);
    return json_text(point(rect.x, rect.y, scale(w)));
  }));
  commands.push_back(window_query(state, "inner_size", [](NativeWindow& w, const auto&) {
    const GdkRectangle rect = inner_rect(w);
    return json_text(extent(rect.width, rect.height, scale(w)));
  }));
  commands.push_back(window_query(state, "outer_size", [](NativeWindow& w, const auto&) {
    const GdkRectangle rect = outer_rect(w);
    return json_text(extent(rect.width, rect.height, scale(w)));
  }));
  commands.push_back(window_query(state, "scale_factor", [](NativeWindow& w, const auto&) {
    // The cast makes this a floating-point JSON number although GTK 3 only has whole factors.
    return json_text(json(static_cast<double>(scale(w))));
  }));
  commands.push_back(window_query(state, "cursor_position", [](NativeWindow& w, const auto&) {
    // Both returns name CommandReply because the lambda's return type is deduced and the error and
    // the answer would otherwise have different types.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(w)));
    if (!pointer)
      return CommandReply(std::unexpected(std::string("this display has no pointer")));
    int x = 0, y = 0;
    // The position is relative to the root window, not to `w`; the window only supplies the
    // display and the scale factor.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return CommandReply(json_text(point(x, y, scale(w))));
  }));
}

void add_monitors(App::State& state, std::vector<Command>& commands) {
  commands.push_back(window_query(state, "current_monitor", [](NativeWindow& w, const auto&) {
    // A window that is not realised is on no monitor yet, and the answer is null.
    GdkWindow* native = gtk_widget_get_window(w.window);
    return json_text(
        monitor_json(native ? gdk_display_get_monitor_at_window(display_of(w), native) : nullptr));
  }));
  commands.push_back(window_query(state, "primary_monitor", [](NativeWindow& w, const auto&) {
    GdkDisplay* display = display_of(w);
    // With no monitor connected at all this stays null, and so does the answer.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // When the system names no primary monitor, the first one stands in.
    if (!primary && gdk_display_get_n_monitors(display) > 0)
      primary = gdk_display_get_monitor(display, 0);
    return json_text(monitor_json(primary));
  }));
  commands.push_back(window_query(state, "available_monitors", [](NativeWindow& w, const auto&) {
    GdkDisplay* display = display_of(w);
    ordered_json list = ordered_json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return json_text(list);
  }));
  commands.push_back(window_query(state, "monitor_from_point",
                                  [](NativeWindow& w, const CommandArgs& args) -> CommandReply {
                                    // Both coordinates are read before any monitor is looked at;
                                    // if both are bad, the error for `x` is the one reported.
                                    auto x = args.required_i32("x");
                                    if (!x.has_value())
                                      return std::unexpected(x.error());
                                    auto y = args.required_i32("y");
                                    if (!y.has_value())
                                      return std::unexpected(y.error());
                                    // Compared in physical pixels, each monitor with its own scale.
                                    GdkDisplay* display = display_of(w);
                                    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                                      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                                      GdkRectangle area{};
                                      gdk_monitor_get_geometry(monitor, &area);
                                      // The 64-bit type makes the products below 64-bit too, so
                                      // scaling a far-off monitor edge cannot overflow an int.
                                      const std::int64_t f = gdk_monitor_get_scale_factor(monitor);
                                      // The left and top edges belong to the monitor, the right
                                      // and bottom ones do not. At x 0, width 1920 and factor 2 it
                                      // holds 0 to 3839; 3840 falls to a neighbour that starts at
                                      // 1920 with the same factor. If monitors overlap or mirror
                                      // each other, the first match wins.
                                      if (*x >= area.x * f && *x < (area.x + area.width) * f &&
                                          *y >= area.y * f && *y < (area.y + area.height) * f) {
                                        return json_text(monitor_json(monitor));
                                      }
                                    }
                                    return json_null();
                                  }));
}

}  // namespace

// Collects the commands in one vector: those written out here, the shared ones, then the flag,
// geometry and monitor groups. The handlers work on `state` when called, so this function itself
// queries no window.
Facility window_facility(App::State& state) {
  Facility facility{.name = "window", .commands = {}, .init = {}};
  auto& commands = facility.commands;
  commands.push_back(window_query(state, "title", [](NativeWindow& w, const auto&) {
    // GTK returns null for a window that was never given a title; the page gets an empty string.
    const char* title = gtk_window_get_title(gtk(w));
    return json_text(json(title ? title : ""));
  }));
  // The theme is a setting of the whole process, so the window is ignored and the answer is the
  // same for each of them.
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
        if (gtk_window_get_resizable(gtk(w))) {
          // Both calls only ask the window manager, which may act later or not at all. The null
          // reply does not mean the state has changed; is_maximized tells that.
          if (gtk_window_is_maximized(gtk(w)))
            gtk_window_unmaximize(gtk(w));
          else
            gtk_window_maximize(gtk(w));
        }
        return json_null();
      }));
  return facility;
}

}  // namespace velmora::host
