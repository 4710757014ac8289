#pragma once

// Inside of App on GTK + WebKitGTK; included only by the host's own .cpp files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/channel.h"
#include "host/gobject_ptr.h"
#include "host/worker_pool.h"

namespace velmora::host {

// One window with its one web view; both carry the window's label.
struct NativeWindow {
  App::State* state = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* webview = nullptr;
  std::shared_ptr<HandleTable> handles = std::make_shared<HandleTable>();
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  bool drop_pending = false;  // a file drop asked for its uri-list
  bool close_held = false;    // the page decides whether a close request closes
};

struct App::State {
  App* app = nullptr;
  AppConfig config;
  std::vector<Facility> facilities;
  SetupCallback setup;
  std::vector<WindowEventListener> window_listeners;
  std::map<std::string, Command, std::less<>> commands;  // by full key
  PermissionCheck permission_check;
  // Every bridge call must carry it; only the page API script knows it.
  std::string bridge_key;
  // Page event listeners: web view label -> listener id -> (event, channel).
  struct PageListener {
    std::string event;
    std::shared_ptr<Channel> channel;
  };
  std::map<std::string, std::map<std::uint64_t, PageListener>, std::less<>> page_listeners;
  std::uint64_t next_listener_id = 1;
  std::vector<std::string> arguments;
  std::unique_ptr<WorkerPool> pool;

  GMainLoop* loop = nullptr;
  GObjectPtr<WebKitWebContext> context;
  std::vector<std::unique_ptr<NativeWindow>> windows;
  RunEventCallback on_event;

  bool running = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;

  ~State();

  [[nodiscard]] NativeWindow* find(std::string_view label) const;
  void emit_window_event(WindowEventKind kind, const std::string& label);
  // The exit request: runs once; later calls are ignored.
  void exit_request(std::optional<int> code, bool restart_after);
};

// signals_gtk.cpp: while it lives, SIGTERM, SIGHUP and SIGINT (on Windows
// the console's and the session's end) become this run's exit request, with
// 128 + the signal's number as the exit code. UI thread; one per run.
class TerminationWatch {
 public:
  explicit TerminationWatch(App::State& state);
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
};

// engine_log_gtk.cpp: GLib's, GTK's and WebKit's warnings and errors go to
// the program's log under their log domain. Once per process.
void route_engine_log();

namespace detail {
// ui_thread_gtk.cpp: tasks posted before this call never run.
void end_ui_run();
}  // namespace detail

// web_context_gtk.cpp: the shared web context with its data folder and the
// asset scheme.
[[nodiscard]] Result<void> create_web_context(App::State& state);

// window_gtk.cpp: creates, shows and registers one window of the record. Its
// web view stays empty until open_start_page.
[[nodiscard]] Result<NativeWindow*> create_window(App::State& state, const WindowConfig& config);

// web_context_gtk.cpp: starts the web view's navigation to its first page. A
// page of the asset origin goes to the engine with the navigation itself.
void open_start_page(App::State& state, NativeWindow& window, std::string_view url);

// window_gtk.cpp: dispatches a DOM CustomEvent named `name` on the page's
// window with `detail` (serialised as JSON, so no value can become script).
void dispatch_page_event(NativeWindow& window, std::string_view name, const nlohmann::json& detail);

// drop_gtk.cpp: file drops on the web view go to the page as kDropEventName.
void attach_file_drop(NativeWindow& window);

}  // namespace velmora::host
