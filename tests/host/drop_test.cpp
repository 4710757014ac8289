// Files dropped on the web view reach the page as an event with their paths,
// and the engine does not open them. The drag comes from a real GTK drag
// source in a second window, driven by the pointer (xdotool) under the
// window manager.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "host/app.h"
#include "host/asset_origin.h"
#include "host/ui_thread.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

const char* kPage = R"(<html><body style="margin:0;height:100vh">
<script>
  window.drops = [];
  addEventListener("velmora-drag-drop", (e) => drops.push(e.detail.paths));
</script></body></html>)";

const char* kDroppedUri = "file:///tmp/study%20one/slice%231.dcm";

void provide_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(kDroppedUri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

GtkWidget* drag_source_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drop source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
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
  gtk_widget_show_all(window);
  return window;
}

// One drag gesture from the source window onto the web view; the pointer is
// real, so a gesture can be lost (a window still mapping, the pointer landing
// before the target is raised). Tries again up to `attempts` times.
void drag_until_dropped(App& app, std::string& drops, std::string& url_after, int attempts) {
  app.spawn([&app, &drops, &url_after, attempts] {
    (void)std::system(
        "sleep 0.5; xdotool search --name '^drop source$' windowmove --sync 0 0 "
        "windowraise;"
        " xdotool search --name '^host drop target$' windowmove --sync 400 0 windowraise;"
        " sleep 0.5; xdotool mousemove --sync 100 100 mousedown 1 sleep 0.2"
        " mousemove 120 120 sleep 0.2 mousemove 300 150 sleep 0.2"
        " mousemove 600 200 sleep 0.3 mousemove 620 210 sleep 0.3 mouseup 1");
    post_to_ui([&app, &drops, &url_after, attempts] {
      testing::poll_script(
          app, "main", "JSON.stringify(drops)", [](const std::string& t) { return t != "\"[]\""; },
          [&app, &drops, &url_after, attempts](const std::string& t) {
            if (t == "\"[]\"" && attempts > 1) {
              drag_until_dropped(app, drops, url_after, attempts - 1);
              return;
            }
            drops = t;
            url_after = app.webview_url("main");
            app.request_exit(0);
          },
          std::chrono::seconds(5));
    });
  });
}

TEST(FileDrop, DroppedFilesReachThePageAsPathsAndAreNotOpened) {
  AppConfig config = testing::one_window_config([](std::string_view) -> Result<Asset> {
    const std::string html = kPage;
    return Asset{{html.begin(), html.end()}, "text/html"};
  });
  config.windows[0].window.title = "host drop target";
  auto app = AppBuilder{}.build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  GtkWidget* source = nullptr;
  std::string drops;
  std::string url_after;

  const int code = testing::run_guarded(
      **app,
      [&](App& a, const RunEvent& event) {
        if (event.kind != RunEventKind::Ready)
          return;
        source = drag_source_window();
        testing::poll_script(
            a, "main", "typeof drops", [](const std::string& t) { return t == "\"object\""; },
            [&](const std::string&) { drag_until_dropped(a, drops, url_after, 3); });
      },
      std::chrono::seconds(60));

  if (source)
    gtk_widget_destroy(source);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drops, R"("[[\"/tmp/study one/slice#1.dcm\"]]")");
  EXPECT_EQ(url_after, std::string(kAssetOrigin) + "/index.html");
}

}  // namespace
}  // namespace velmora::host
