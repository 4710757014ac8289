/*
 * Builds a GTK toplevel holding one WebKit view from a window's configuration and turns its
 * signals into the shared window-event steps. create_window applies the geometry and engine
 * settings, connects callbacks that carry the NativeWindow as user data, then hands the record to
 * the state and shows the window. A close request the page does not hold falls through to GTK's
 * default handling, which destroys the widget; the destroy signal then removes and frees the
 * record. The raw pointer in those callbacks must therefore stay valid until that signal.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkkeysyms.h>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/browser_args.h"
#include "host/popup.h"
#include "host/window_events.h"
#include "logging/log.h"

namespace velmora::host {
namespace {

// No icon is not an error: the window then shows the system's default.
void set_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
  if (png.empty())
    return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader)
    return;
  GError* error = nullptr;
  // Closing tells the loader that the data is complete, so a truncated image fails here; the
  // pixbuf is fetched only after both calls succeed.
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    // The loader owns this pixbuf and the window takes its own reference, so only the loader is
    // released at the end.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gtk_window_set_icon(window, pixbuf);
    }
  } else {
    VLOG_WARN("app_lib", "Failed to load the window icon: {}", error ? error->message : "");
    // A loader has to be closed before its last reference goes, even after a failure. Passing no
    // error pointer keeps the error already held from being overwritten.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error)
    g_error_free(error);
  g_object_unref(loader);
}

bool is_zoom_shortcut(const GdkEventKey* event) {
  // Other modifiers are not looked at, so Ctrl+Shift+= matches too, arriving as GDK_KEY_plus on a
  // US layout.
  if ((event->state & GDK_CONTROL_MASK) == 0)
    return false;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return true;
    default:
      return false;
  }
}

// The page still sees the keys; what it leaves unhandled stops here instead
// of reaching any zoom binding.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!is_zoom_shortcut(event))
    return FALSE;
  // Delivers the key to the focused widget by hand, because returning TRUE skips GtkWindow's own
  // handler, which would otherwise do it. Returning FALSE after this call would deliver the key
  // twice.
  gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  // TRUE keeps the window for the page to close.
  return report_close_request(*static_cast<NativeWindow*>(user_data)) ? FALSE : TRUE;
}

// A new document: the old page's channels and listeners are gone with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  // Earlier load events come while the old document is still in place, and that load may yet fail;
  // dropping its channels then would cut off a live page.
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  page_replaced(*static_cast<NativeWindow*>(user_data));
}

// window.open and target=_blank: no engine window of its own (it would have
// none of the program's filters, page API or close flow); popup.h decides.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer user_data) {
  const auto* native = static_cast<const NativeWindow*>(user_data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* page = webkit_web_view_get_uri(view);
  handle_popup(page ? page : "", target ? target : "", native->state->page_guard.page_origins);
  // Null tells WebKit that no new view was made, so the opening page gets no window object back.
  return nullptr;
}

void on_destroy(GtkWidget*, gpointer user_data) {
  window_destroyed(static_cast<NativeWindow*>(user_data));
}

}  // namespace

void dispatch_page_event(NativeWindow& window, std::string_view name,
                         const nlohmann::json& detail) {
  const std::string script = page_event_script(name, detail);
  // The length is passed explicitly, and without a callback the script's result and errors are not
  // reported here.
  webkit_web_view_evaluate_javascript(window.webview, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  emit_page_event(*window.state, window.label, name, detail);
}

namespace {

WebKitSettings* engine_settings(const WebViewSettings& config) {
  WebKitSettings* settings = webkit_settings_new();
  // The configuration states the negative and WebKit the positive, hence the inversion.
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (config.user_agent)
    webkit_settings_set_user_agent(settings, config.user_agent->c_str());

  const EngineSwitches switches = parse_browser_args(config.additional_browser_args);
  // --enable-gpu-rasterization: WebKit composites on the GPU when the policy
  // says ALWAYS; it has no separate rasterisation switch.
  if (switches.gpu_rasterization) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  // --enable-accelerated-2d-canvas: the 2D canvas acceleration setting.
  if (switches.accelerated_2d_canvas) {
    webkit_settings_set_enable_2d_canvas_acceleration(settings, TRUE);
  }
  // --ignore-gpu-blocklist: WebKit keeps no GPU blocklist; the nearest is
  // keeping WebGL on.
  if (switches.ignore_gpu_blocklist)
    webkit_settings_set_enable_webgl(settings, TRUE);
  // --enable-zero-copy (the engine picks its buffer sharing itself) and
  // --use-gl / --use-angle (Direct3D back ends) have no counterpart here.
  for (const auto& ignored : switches.without_equivalent) {
    VLOG_DEBUG("app_lib", "Browser argument {} has no WebKitGTK equivalent", ignored);
  }
  // The caller receives the only reference and must release it once the view has taken its own.
  return settings;
}

void apply_window_settings(GtkWindow* window, const WindowSettings& config) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  GdkGeometry hints{};
  int mask = 0;
  // One given side is enough to set the hint, and the other gets a value that does not restrict: a
  // minimum width of 400 alone gives 400 x 0.
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<gint>(config.min_width.value_or(0));
    hints.min_height = static_cast<gint>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    // A maximum width of 800 alone gives 800 x 32767, since GDK reads both fields once the mask
    // bit is set.
    hints.max_width = static_cast<gint>(config.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<gint>(config.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  // A position needs both coordinates. With x = 100 and no y, the window is not moved and is
  // centred if that is asked for.
  if (config.x && config.y) {
    gtk_window_move(window, static_cast<gint>(*config.x), static_cast<gint>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  // A window that cannot take focus must not ask for it when it maps, whatever the focus setting
  // says.
  gtk_window_set_focus_on_map(window, config.focus && config.focusable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  // Before showing, so the window maps maximised instead of jumping.
  if (config.maximized)
    gtk_window_maximize(window);
  if (config.fullscreen)
    gtk_window_fullscreen(window);
}

}  // namespace

Result<NativeWindow*> create_window(App::State& state, const WindowConfig& config) {
  // Labels identify windows in lookups and events, so a duplicate is refused before a widget
  // exists.
  if (state.find(config.window.label)) {
    return fail(fmt::format("a window with label `{}` already exists", config.window.label));
  }
  auto native = std::make_unique<NativeWindow>();
  native->state = &state;
  native->label = config.window.label;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window)
    return fail("gtk_window_new failed");
  apply_window_settings(GTK_WINDOW(window), config.window);
  set_icon(GTK_WINDOW(window), state.config.icon_png);

  WebKitSettings* settings = engine_settings(config.webview);
  // The web context can only be given while the view is constructed, which is why g_object_new is
  // used with properties instead of a setter afterwards.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                               state.context.get(), "settings", settings, nullptr));
  // The view holds its own reference to the settings by now, so this drops the one from
  // engine_settings.
  g_object_unref(settings);
  // The container takes over the view's floating reference, so the view goes when the window is
  // destroyed.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  native->window = window;
  native->webview = webview;

  if (!config.webview.zoom_hotkeys_enabled) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), native.get());
  // The callbacks get the address of the heap object, which stays the same when the unique_ptr is
  // moved into the state below.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), native.get());
  if (config.webview.drag_drop_enabled)
    attach_file_drop(*native);

  attach_page_api(*native);
  hold_guarded_navigations(*native);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), native.get());
  g_signal_connect(webview, "create", G_CALLBACK(on_create), native.get());

  gtk_widget_grab_focus(GTK_WIDGET(webview));
  // Taken before the move, which leaves `native` empty.
  NativeWindow* created = native.get();
  state.windows.push_back(std::move(native));
  if (config.window.visible)
    gtk_widget_show_all(window);
  return created;
}

}  // namespace velmora::host
