#include <nlohmann/json.hpp>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge_request.h"
#include "host/command_args.h"
#include "logging/log.h"

// Files dragged from outside arrive as text/uri-list. Left to itself the
// engine would navigate to the first file; instead the shell collects the
// paths and tells the page. Drags without a uri-list (drag and drop inside
// the page) are left to the engine.

namespace velmora::host {
namespace {

// The address of the document the web view shows. webkit_web_view_get_uri
// moves to a new address as soon as a navigation starts, while the old
// document still shows and would get the event, so the address is taken at
// each commit instead.
constexpr const char* kCommittedUri = "velmora-committed-uri";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  const char* uri = webkit_web_view_get_uri(view);
  g_object_set_data_full(G_OBJECT(view), kCommittedUri, g_strdup(uri ? uri : ""), g_free);
}

std::string_view committed_uri(GtkWidget* view) {
  const auto* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kCommittedUri));
  return uri ? uri : "";
}

GdkAtom uri_list_target(GtkWidget* widget, GdkDragContext* context) {
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkAtom found = gtk_drag_dest_find_target(widget, context, targets);
  gtk_target_list_unref(targets);
  return found;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (uri_list_target(widget, context) == GDK_NONE)
    return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer user_data) {
  const GdkAtom target = uri_list_target(widget, context);
  if (target == GDK_NONE)
    return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  static_cast<NativeWindow*>(user_data)->drop_pending = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer user_data) {
  auto& native = *static_cast<NativeWindow*>(user_data);
  if (!native.drop_pending)
    return;
  native.drop_pending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  // Each path keeps every byte of its name (path_json).
  nlohmann::json paths = nlohmann::json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path_json(std::filesystem::path(std::string(path))));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Taken either way: the engine never opens a dropped file.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty())
    return;
  const std::string_view shown = committed_uri(widget);
  if (!is_own_document(shown, native.state->page_guard.page_origins)) {
    VLOG_WARN("app_lib",
              "Files dropped on a page that is not the program's own were not handed to it");
    return;
  }

  dispatch_page_event(native, kDropEventName,
                      {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

}  // namespace

void attach_file_drop(NativeWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.webview);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace velmora::host
