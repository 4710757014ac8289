// A window that files can be dragged from, as from a file manager: it offers
// the paths given as arguments as a text/uri-list, in that order. Titled
// "velmora drop source"; the test drives the pointer with xdotool.
//
// usage: integration_drop_source PATH...

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void provide_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& uri : g_uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (!uri) {
      std::fprintf(stderr, "drop source: %s: %s\n", argv[i], error->message);
      g_error_free(error);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velmora drop source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gint count = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(targets, &count);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, entries, count, GDK_ACTION_COPY);
  gtk_target_table_free(entries, count);
  gtk_target_list_unref(targets);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(provide_uris), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
