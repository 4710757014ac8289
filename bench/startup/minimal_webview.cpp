// The floor the start-up benchmark holds the program against: the least a
// WebKitGTK program can do to show a page. One window (maximised, the area
// of the program's), one web view on the default context, one load, nothing
// else: no custom schemes, user scripts, handlers or facilities.
//
// It is a baseline made of the engine alone, so it talks to GTK and WebKit
// directly rather than through the program's platform and host layers.
//
// usage: velmora_minimal_webview URL

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 1000);
  gtk_window_maximize(GTK_WINDOW(window));
  GtkWidget* webview = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), webview);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webview), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
