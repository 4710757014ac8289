#pragma once

// The window shell: an application builder, the application it builds, and
// the events it delivers. Everything here runs on the UI thread (the thread
// that called AppBuilder::build) unless a comment says otherwise.
//
//   auto app = AppBuilder{}.facility(...).setup(...).on_window_event(...).build(config);
//   int code = (*app)->run([](App&, const RunEvent&) {});
//
// Order of one run: build() initialises the facilities in registration order;
// run() starts the loop; the ready event creates every window the record
// marks `create`, starts each web view towards its first page, then calls the
// setup callback; requests of the asset origin are answered only after it has
// returned. A close request is told to the page, then reaches the window-event
// listeners, then closes the window unless the page holds it; once the
// last window is gone (or request_exit / request_restart was called) the
// run-event callback sees ExitRequested, the pre-exit clean-up runs, the loop
// ends, the callback sees Exit, and run() returns the exit code.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_config.h"
#include "host/commands.h"
#include "host/facility.h"
#include "host/handle_table.h"
#include "host/page_guard.h"
#include "platform/error.h"

namespace velmora::host {

class App;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  // ExitRequested: the requested code; none when the last window closed.
  std::optional<int> exit_code;
};

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
  std::string window_label;
};

using SetupCallback = std::function<Result<void>(App&)>;
using WindowEventListener = std::function<void(App&, const WindowEvent&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;

class AppBuilder {
 public:
  // Registration does not initialise anything; build() does.
  AppBuilder& facility(Facility facility);
  AppBuilder& setup(SetupCallback callback);
  AppBuilder& on_window_event(WindowEventListener listener);
  // The program's own commands (bare keys). Replaces any earlier set.
  AppBuilder& invoke_handler(std::vector<Command> commands);
  // Decides every page call before dispatch. Without one, pages can call
  // nothing: every call is refused.
  AppBuilder& permission_check(PermissionCheck check);
  // Which origins' pages get the page API, what the program hears of each
  // new document, and whose cached code is forgotten (host/page_guard.h).
  // Without one, only the asset origin's pages get the API.
  AppBuilder& page_guard(PageGuard guard);
  // The process's arguments after the program name, handed on at a restart.
  AppBuilder& arguments(std::vector<std::string> args);
  // Worker threads for asynchronous commands (default 4).
  AppBuilder& worker_threads(std::size_t count);
  // The folder of the engine's page-process extension, which puts the bytes
  // of page file reads straight into the page (WebKitGTK). Default:
  // `web-process` beside the executable. Without it there, reads take the
  // request path, and the log says so once.
  AppBuilder& web_process_folder(std::filesystem::path folder);

  // Opens the display, initialises the facilities in registration order and
  // returns the application. Fails when the display cannot be opened, when
  // two facilities share a name, or with the first facility's failure.
  [[nodiscard]] Result<std::unique_ptr<App>> build(AppConfig config);

 private:
  friend class App;
  std::vector<Facility> m_facilities;
  SetupCallback m_setup;
  std::vector<WindowEventListener> m_window_listeners;
  std::vector<Command> m_commands;
  PermissionCheck m_permission_check;
  PageGuard m_page_guard;
  std::vector<std::string> m_arguments;
  std::size_t m_worker_threads = 4;
  std::optional<std::filesystem::path> m_web_process_folder;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until the exit. Returns the exit code: the requested
  // one, 0 when the last window closed, 0 after a restart (the new instance
  // has then been started). A window that cannot be created at the ready
  // event is fatal: "Failed to setup app: {error}" on stderr, exit code 101.
  [[nodiscard]] int run(RunEventCallback on_event);

  // Ends the run with `code` through the exit request. Fails when there is no
  // running loop to deliver it to (before run() or after it has returned);
  // nothing happens then. During an exit already under way it succeeds and
  // changes nothing.
  Result<void> request_exit(int code);
  // As request_exit, and the executable is started again with the same
  // arguments once the loop has ended; the run then returns 0.
  Result<void> request_restart();

  // Releases every web view's handles and hides every window. Runs at the
  // exit request; callable earlier (before an installer ends the process).
  void cleanup_before_exit();
  // Shows every window again, for a program that goes on after the clean-up
  // (an installer that did not start). The released handles stay released.
  void show_windows();

  // Dispatches one call; `reply` runs once on the UI thread, inside the call
  // for sync commands, later for async ones. An unknown key is answered with
  // "Command {key} not found", an unknown web view with "web view `{label}`
  // not found". A handler's exception becomes an error reply with its text.
  void invoke(Invocation call, std::function<void(CommandReply)> reply);

  // Runs `script` in the web view's top frame; `done` receives the result
  // serialised as JSON, or the script's error.
  void evaluate_script(std::string_view webview_label, std::string script,
                       std::function<void(Result<std::string>)> done);

  // Sends the web view to `url`.
  [[nodiscard]] Result<void> navigate(std::string_view webview_label, std::string_view url);

  // The handle table of a live web view, or null.
  [[nodiscard]] std::shared_ptr<HandleTable> handle_table(std::string_view webview_label) const;

  // While held, a close request of the window is still reported (the page
  // gets kCloseRequestedEventName, then the window-event listeners run) but
  // the window stays open: the page decides, through close_window. For a
  // page that listens for close requests.
  [[nodiscard]] Result<void> hold_close(std::string_view window_label, bool held);

  // Closes the window as if its close had been allowed: it is destroyed, and
  // the run ends when it was the last one. No second close request is raised.
  [[nodiscard]] Result<void> close_window(std::string_view window_label);

  // Labels of the windows that exist now, in creation order.
  [[nodiscard]] std::vector<std::string> window_labels() const;

  // The web view's current URL, or empty.
  [[nodiscard]] std::string webview_url(std::string_view webview_label) const;

  [[nodiscard]] const AppConfig& config() const;

  // Queues `task` on the worker pool. Any thread.
  void spawn(std::move_only_function<void()> task);

  struct State;

 private:
  friend class AppBuilder;
  explicit App(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace velmora::host
