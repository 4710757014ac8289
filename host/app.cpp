/*
 * Assembles an application from the builder's stored parts, runs its event loop once and takes it
 * down again. build() turns commands, facilities and configuration into one App::State, which App
 * owns and the free functions here receive by reference. run() hands on_ready to the loop, which
 * creates the windows, calls setup and only then opens the first pages. Page calls enter through
 * invoke(), which looks up the command by key and answers at once or by way of the worker pool and
 * back to the UI thread. Ending a run goes through exit_request(), after which run() destroys the
 * windows before it stops the pool.
 */
#include "host/app.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/builtin_facilities.h"
#include "host/engine.h"
#include "host/restart.h"
#include "host/ui_thread.h"
#include "logging/log.h"

namespace velmora::host {

// ---- builder ----

AppBuilder& AppBuilder::facility(Facility facility) {
  m_facilities.push_back(std::move(facility));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupCallback callback) {
  m_setup = std::move(callback);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
  // Appended, so emit_window_event calls the listeners in registration order.
  m_window_listeners.push_back(std::move(listener));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::vector<Command> commands) {
  m_commands = std::move(commands);
  return *this;
}
AppBuilder& AppBuilder::permission_check(PermissionCheck check) {
  m_permission_check = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::page_guard(PageGuard guard) {
  m_page_guard = std::move(guard);
  return *this;
}
AppBuilder& AppBuilder::arguments(std::vector<std::string> args) {
  m_arguments = std::move(args);
  return *this;
}
AppBuilder& AppBuilder::worker_threads(std::size_t count) {
  // Zero is raised to one, so asynchronous commands have a worker to run on.
  m_worker_threads = count == 0 ? 1 : count;
  return *this;
}

AppBuilder& AppBuilder::web_process_folder(std::filesystem::path folder) {
  m_web_process_folder = std::move(folder);
  return *this;
}

// Moves the builder's parts into a fresh state in stages, returning at the first failure. The
// moved members are left spent, so a builder serves for one successful build.
Result<std::unique_ptr<App>> AppBuilder::build(AppConfig config) {
  auto state = std::make_unique<App::State>();
  // Only the commands of the built-in facilities are kept; their init and exit hooks are not
  // called here. They are entered first, so a registered facility that reuses one of their keys
  // fails below.
  std::vector<Facility> builtins = builtin_facilities(*state);
  builtins.push_back(event_facility(*state));
  for (const Facility& builtin : builtins) {
    for (const Command& command : builtin.commands)
      state->commands.emplace(facility_command_key(builtin.name, command.name), command);
  }
  for (const Facility& facility : m_facilities) {
    for (const Command& command : facility.commands) {
      const std::string key = facility_command_key(facility.name, command.name);
      if (!state->commands.emplace(key, command).second) {
        return fail(fmt::format("command `{}` is registered twice", key));
      }
    }
  }
  // These keys have no facility prefix. emplace keeps the entry already present, so of two
  // commands with the same name the first one listed stays.
  for (const Command& command : m_commands) state->commands.emplace(command.name, command);

  // Comes before any facility's init, so a missing display fails the build with nothing
  // initialised. It reads `config` before the move below empties it.
  if (auto display = open_display(config); !display.has_value())
    return fail(display.error());

  state->config = std::move(config);
  for (std::size_t i = 0; i < m_facilities.size(); ++i) {
    const Facility& facility = m_facilities[i];
    // Compares with the earlier facilities only. With the names a, b, a, the first two are already
    // initialised when the third fails the build.
    for (std::size_t j = 0; j < i; ++j) {
      if (m_facilities[j].name == facility.name) {
        return fail(fmt::format("facility `{}` is registered twice", facility.name));
      }
    }
    if (!facility.init)
      continue;
    // Settings are looked up by facility name. A facility without a section, or a `plugins` value
    // that is not an object, gets the null JSON value kNone.
    const nlohmann::json& plugins = state->config.plugins;
    static const nlohmann::json kNone;
    const auto section = plugins.is_object() ? plugins.find(facility.name) : plugins.end();
    auto initialised = facility.init(state->config, section != plugins.end() ? *section : kNone);
    if (!initialised.has_value()) {
      return fail(fmt::format("failed to initialize plugin `{}`: {}", facility.name,
                              initialised.error().message));
    }
  }
  // The web context starts forgetting the guarded origins' cached code.
  state->page_guard = std::move(m_page_guard);
  // Moved before create_web_context because that function receives the state, and the folder and
  // page guard must already be in it.
  state->web_process_folder = std::move(m_web_process_folder);
  if (auto context = create_web_context(*state); !context.has_value())
    return fail(context.error());

  state->facilities = std::move(m_facilities);
  state->setup = std::move(m_setup);
  state->window_listeners = std::move(m_window_listeners);
  state->permission_check = std::move(m_permission_check);
  state->arguments = std::move(m_arguments);
  // Made after the last step that can fail, so a failed build leaves `pool` null.
  state->pool = std::make_unique<WorkerPool>(m_worker_threads);
  auto app = std::unique_ptr<App>(new App(std::move(state)));
  // Callbacks reach the App through this raw pointer. App cannot be copied or moved and lives on
  // the heap, so the address holds for as long as the state does.
  app->m_state->app = app.get();
  return app;
}

// ---- state ----

App::State::~State() {
  // Null when build() gave up before making the pool. After a completed run this is a second
  // shutdown call, following the one in run().
  if (pool)
    pool->shutdown();
}

NativeWindow* App::State::find(std::string_view label) const {
  for (const auto& window : windows) {
    if (window->label == label)
      return window.get();
  }
  return nullptr;
}

// The event carries its own copy of the label, so it stays valid even if a listener closes the
// window that `label` came from.
void App::State::emit_window_event(WindowEventKind kind, const std::string& label) {
  const WindowEvent event{kind, label};
  for (const auto& listener : window_listeners) listener(*app, event);
}

// Runs entirely inside the caller: facility hooks, the ExitRequested callback, the clean-up, then
// the loop is told to quit. request_exit(3) shows the callback 3 and leaves exit_code 3; a restart
// shows it 2147483647 but leaves 0; no code also leaves 0.
void App::State::exit_request(std::optional<int> code, bool restart_after) {
  if (exiting || !running)
    return;
  // Set before the hooks and the callback, so an exit requested from inside one of them returns at
  // the check above instead of recursing.
  exiting = true;
  restart = restart_after;
  for (const Facility& facility : facilities) {
    if (facility.on_exit_requested)
      facility.on_exit_requested();
  }
  if (on_event)
    on_event(*app, RunEvent{RunEventKind::ExitRequested, code});
  app->cleanup_before_exit();
  exit_code = restart_after ? 0 : code.value_or(0);
  quit_loop(*this);
}

// ---- app ----

namespace {

// Quietly: no window events, no exit request. Windows hold pointers into the
// state, so they go before it does.
void destroy_windows(App::State& state) {
  // The list is taken out first, so a lookup by label during the destruction finds nothing rather
  // than a half-destroyed window. clear() is needed because a moved-from vector is not guaranteed
  // to be empty.
  auto windows = std::move(state.windows);
  state.windows.clear();
  for (auto& window : windows) destroy_quietly(*window);
}

}  // namespace

App::App(std::unique_ptr<State> state) : m_state(std::move(state)) {}

App::~App() {
  // Matters for an application that was built but never run; after run() the list is already
  // empty.
  destroy_windows(*m_state);
}

namespace {

// std::exit does not unwind the stack, so nothing that follows run_loop in run() happens on this
// path.
[[noreturn]] void setup_failed(const std::string& message) {
  std::fprintf(stderr, "Failed to setup app: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

void on_ready(App::State& state) {
  std::vector<std::pair<NativeWindow*, std::string>> first_pages;
  for (const WindowConfig& window : state.config.windows) {
    if (!window.window.create)
      continue;
    auto created = create_window(state, window);
    if (!created.has_value())
      setup_failed(created.error().message);
    // The pointer outlasts growth of the window list, which holds its windows by unique_ptr. The
    // URL is kept until setup has returned.
    first_pages.emplace_back(*created, start_url(window.window.url));
  }
  if (state.setup) {
    if (auto done = state.setup(*state.app); !done.has_value())
      setup_failed(done.error().message);
  }
  // Pages are served only once setup has returned: the start page's first
  // poll must find the backend that setup launched.
  for (auto& [window, url] : first_pages) {
    // Setup may have closed a window (and freed it): look for it by address.
    const bool open = std::ranges::any_of(
        state.windows, [window](const auto& owned) { return owned.get() == window; });
    if (open)
      open_start_page(state, *window, url);
  }
  if (state.on_event)
    state.on_event(*state.app, RunEvent{RunEventKind::Ready, std::nullopt});
}

}  // namespace

int App::run(RunEventCallback on_event) {
  State& state = *m_state;
  // Declared first so that it lives until run() returns, through the Exit callback and the pool's
  // shutdown.
  const TerminationWatch termination_watch(state);
  state.on_event = std::move(on_event);
  state.running = true;
  run_loop(state, on_ready);

  if (state.on_event)
    state.on_event(*this, RunEvent{RunEventKind::Exit, std::nullopt});
  // From here request_exit and request_restart fail instead of reaching a loop that has ended.
  state.running = false;
  destroy_windows(state);
  // Workers may still post while they finish; after this nothing of this run
  // reaches the UI thread any more.
  state.pool->shutdown();
  // Follows the pool's shutdown, since a worker finishing later could otherwise post again. A
  // reply still queued at this point is dropped without being called.
  detail::end_ui_run();
  // Takes precedence over a restart and over the requested exit code.
  if (state.startup_failure) {
    std::fprintf(stderr, "Failed to setup app: %s\n", state.startup_failure->c_str());
    std::fflush(stderr);
    return 101;
  }
  // Starts the new instance only once this one's windows and workers are finished. A failed start
  // is logged and the result is still 0.
  if (state.restart) {
    if (auto started = restart_process(state.arguments); !started.has_value()) {
      VLOG_ERROR("host::process", "failed to restart app: {}", started.error().message);
    }
    return 0;
  }
  return state.exit_code;
}

Result<void> App::request_exit(int code) {
  if (!m_state->running)
    return fail("the event loop is not running");
  m_state->exit_request(code, false);
  return {};
}

Result<void> App::request_restart() {
  if (!m_state->running)
    return fail("the event loop is not running");
  // The largest 32-bit code marks a restart; the run returns 0 for it.
  m_state->exit_request(2147483647, true);
  return {};
}

// Windows are hidden, not destroyed, so lookups by label still work and show_windows can bring
// them back.
void App::cleanup_before_exit() {
  for (const auto& window : m_state->windows) {
    window->handles->clear();
    set_window_shown(*window, false);
  }
}

void App::show_windows() {
  for (const auto& window : m_state->windows) set_window_shown(*window, true);
}

// Does not consult the permission check, which belongs before dispatch. When both the key and the
// web view are unknown, the reply names the command.
void App::invoke(Invocation call, std::function<void(CommandReply)> reply) {
  const auto command = m_state->commands.find(call.key);
  NativeWindow* window = m_state->find(call.webview_label);
  if (command == m_state->commands.end()) {
    reply(std::unexpected(fmt::format("Command {} not found", call.key)));
    return;
  }
  if (!window) {
    reply(std::unexpected(fmt::format("web view `{}` not found", call.webview_label)));
    return;
  }
  // Labels and origin are moved out of `call` here, so only its key and arguments may be used
  // below. The context takes the window's tables rather than the window pointer, because the
  // window may be gone when a worker runs the handler.
  CommandContext context{this,
                         std::move(call.window_label),
                         std::move(call.webview_label),
                         std::move(call.origin),
                         window->handles,
                         window->channels,
                         call.deliver_files,
                         m_state->pool->stopping()};
  // Handlers report failures as values; an exception that slips out of one
  // (a JSON type error, say) still becomes a reply rather than a crash, and
  // running out of memory says so rather than "std::bad_alloc".
  auto run = [fn = command->second.run, key = call.key](
                 const CommandContext& ctx, const nlohmann::json& args) -> CommandReply {
    try {
      return fn(ctx, args);
    } catch (const std::bad_alloc&) {
      // Must stand before the std::exception handler, which would also match std::bad_alloc.
      return std::unexpected(fmt::format("Out of memory while running command `{}`", key));
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  };
  if (command->second.mode == CommandMode::Sync) {
    reply(run(context, call.args));
    return;
  }
  // Each command waits in its own lane (or the one it names) and the lanes
  // take turns, so a burst of file reads holds any other command back by
  // one call at most.
  const WorkLane& lane = command->second.lane;
  // A command that names no lane uses its key: two calls of the same command then share a lane and
  // its max_running limit, while different commands do not.
  m_state->pool->submit(
      lane.name.empty() ? call.key : lane.name, lane.max_running,
      [run, context = std::move(context), args = std::move(call.args),
       reply = std::move(reply)]() mutable {
        CommandReply result = run(context, args);
        // The handler ran on a worker, but `reply` belongs to the UI thread, so it travels there
        // together with the result.
        post_to_ui([reply = std::move(reply), result = std::move(result)]() mutable {
          reply(std::move(result));
        });
      });
}

void App::evaluate_script(std::string_view webview_label, std::string script,
                          std::function<void(Result<std::string>)> done) {
  NativeWindow* window = m_state->find(webview_label);
  if (!window) {
    done(fail(fmt::format("web view `{}` not found", webview_label)));
    return;
  }
  evaluate_in_page(*window, std::move(script), std::move(done));
}

Result<void> App::navigate(std::string_view webview_label, std::string_view url) {
  NativeWindow* window = m_state->find(webview_label);
  if (!window)
    return fail(fmt::format("web view `{}` not found", webview_label));
  load_url(*window, url);
  return {};
}

// The caller shares ownership, so the table outlives the window for as long as the pointer is
// kept.
std::shared_ptr<HandleTable> App::handle_table(std::string_view webview_label) const {
  NativeWindow* window = m_state->find(webview_label);
  return window ? window->handles : nullptr;
}

Result<void> App::hold_close(std::string_view window_label, bool held) {
  NativeWindow* window = m_state->find(window_label);
  if (!window)
    return fail(fmt::format("window `{}` not found", window_label));
  window->close_held = held;
  return {};
}

// Ignores close_held, which is how a page that holds its window finally closes it.
Result<void> App::close_window(std::string_view window_label) {
  NativeWindow* window = m_state->find(window_label);
  if (!window)
    return fail(fmt::format("window `{}` not found", window_label));
  destroy_window(*window);
  return {};
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& window : m_state->windows) labels.push_back(window->label);
  return labels;
}

std::string App::webview_url(std::string_view webview_label) const {
  NativeWindow* window = m_state->find(webview_label);
  return window ? page_url(*window) : std::string();
}

const AppConfig& App::config() const {
  return m_state->config;
}

// Runs off the UI thread and reports nothing back; a task that needs a window must post to the UI
// thread itself.
void App::spawn(std::move_only_function<void()> task) {
  m_state->pool->submit(std::move(task));
}

}  // namespace velmora::host
