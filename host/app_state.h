#pragma once

// Inside of App; included only by the host's own .cpp files. The window
// system's and web engine's own members come from the host's EngineState and
// EngineWindow (app_state_gtk.h, app_state_win32.h).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/channel.h"
#include "host/clearing_gate.h"
#include "host/worker_pool.h"

#if defined(_WIN32)
#include "host/app_state_win32.h"
#else
#include "host/app_state_gtk.h"
#endif

namespace velmora::host {

// One window with its one web view; both carry the window's label.
struct NativeWindow : EngineWindow {
  App::State* state = nullptr;
  std::string label;
  std::shared_ptr<HandleTable> handles = std::make_shared<HandleTable>();
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  bool close_held = false;  // the page decides whether a close request closes
};

struct App::State : EngineState {
  App* app = nullptr;
  AppConfig config;
  std::vector<Facility> facilities;
  SetupCallback setup;
  std::vector<WindowEventListener> window_listeners;
  std::map<std::string, Command, std::less<>> commands;  // by full key
  PermissionCheck permission_check;
  PageGuard page_guard;
  // Forgetting the guarded origins' cached code (clearing.h), and the
  // navigations to them that wait for it.
  ClearingGate clearing_gate{{}, false};
  // The marker of a clearing asked for and not yet done (clearing_gate.h),
  // beside the engine's data; none when the engine keeps nothing on disk.
  std::optional<std::filesystem::path> clearing_marker;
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
  // AppBuilder::web_process_folder; none: beside the executable.
  std::optional<std::filesystem::path> web_process_folder;

  std::vector<std::unique_ptr<NativeWindow>> windows;
  RunEventCallback on_event;

  bool running = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  // Set when the web engine cannot start (the user has been told): the run
  // ends through the exit request, then with 101 and this on standard error.
  std::optional<std::string> startup_failure;

  ~State();

  [[nodiscard]] NativeWindow* find(std::string_view label) const;
  void emit_window_event(WindowEventKind kind, const std::string& label);
  // The exit request: runs once; later calls are ignored.
  void exit_request(std::optional<int> code, bool restart_after);
};

// termination_watch.cpp: while it lives, SIGTERM, SIGHUP and SIGINT (on Windows
// the console's and the session's end) become this run's exit request, with
// 128 + the signal's number as the exit code. UI thread; one per run.
class TerminationWatch {
 public:
  explicit TerminationWatch(App::State& state);
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
};

namespace detail {
// ui_thread_*.cpp: tasks posted before this call never run.
void end_ui_run();
}  // namespace detail

// web_context_*.cpp: what every web view shares (its data folder, the asset
// origin, the bridge), made once at build time. It also hands
// page_guard.connect_cleaner the function that forgets the cached code of
// `page_guard.page_origins`, which is done once before the first page:
// open_start_page holds the first pages until then.
[[nodiscard]] Result<void> create_web_context(App::State& state);

// window_*.cpp: creates, shows and registers one window of the record. Its
// web view stays empty until open_start_page.
[[nodiscard]] Result<NativeWindow*> create_window(App::State& state, const WindowConfig& config);

// web_context_*.cpp: starts the web view's navigation to its first page.
void open_start_page(App::State& state, NativeWindow& window, std::string_view url);

// window_*.cpp: dispatches a DOM CustomEvent named `name` on the page's
// window with `detail` (serialised as JSON, so no value can become script).
void dispatch_page_event(NativeWindow& window, std::string_view name, const nlohmann::json& detail);

// drop_*.cpp: file drops on the web view go to the page as kDropEventName.
void attach_file_drop(NativeWindow& window);

}  // namespace velmora::host
