#pragma once

// The GTK + WebKitGTK parts of App::State and of a window; app_state.h builds
// on them. Included only through host/app_state.h.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/gobject_ptr.h"

namespace velmora::host {

struct EngineWindow {
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* webview = nullptr;
  bool drop_pending = false;  // a file drop asked for its uri-list
  // A load failed: the next commit is the engine's error page, which carries
  // the failed address but came from no server (bridge_gtk.cpp).
  bool error_page_next = false;
};

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  ~EngineState() {
    if (clear_cancel)
      g_cancellable_cancel(clear_cancel.get());
    if (loop)
      g_main_loop_unref(loop);
  }

  GMainLoop* loop = nullptr;
  GObjectPtr<WebKitWebContext> context;
  // Cancelled when the state goes, so a late answer touches nothing.
  GObjectPtr<GCancellable> clear_cancel;
  // The page-process extension was found, so page reads can be delivered
  // straight into the page (direct_read_gtk.cpp).
  bool web_process_extension = false;
  // Why it was not loaded, told once when a page first asks for a direct read.
  std::string web_process_missing;
};

struct HttpAnswer;
struct NativeWindow;

// web_context_gtk.cpp: sends `answer` as the engine's response to `request`
// (the asset and bridge schemes alike).
void finish_with_answer(WebKitURISchemeRequest* request, HttpAnswer answer);

// web_context_gtk.cpp: holds the web view's navigations to the guarded
// origins until the start-up clearing has ended.
void hold_guarded_navigations(NativeWindow& window);

// direct_read_gtk.cpp: points the context at the page-process extension and
// hands it the program's page origins. Before the first web view.
void load_web_process_extension(App::State& state);

// engine_log_gtk.cpp: GLib's, GTK's and WebKit's warnings and errors go to
// the program's log under their log domain. Once per process.
void route_engine_log();

}  // namespace velmora::host
