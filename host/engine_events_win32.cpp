// What the Edge web view reports about its own processes and the windows
// pages ask for.
//
// The IDL: once the browser process has exited, every web view of its
// environment is gone for good and the app must make new ones; a renderer
// that exited leaves the web view, whose page a Reload() brings back. The
// program does so, at the address each window showed, until the engine has
// failed three times in a minute: then it tells the user and ends the run,
// as when the engine cannot start at all.

#include <fmt/format.h>

#include "host/engine_win32.h"
#include "host/popup.h"
#include "host/ui_thread.h"
#include "logging/log.h"

namespace velmora::host {
namespace {

constexpr std::size_t kFailuresAllowed = 3;
constexpr auto kFailureWindow = std::chrono::minutes(1);

void log_process_failure(ICoreWebView2ProcessFailedEventArgs* args,
                         COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  std::string detail;
  if (auto more = query<ICoreWebView2ProcessFailedEventArgs2>(
          args, IID_ICoreWebView2ProcessFailedEventArgs2)) {
    COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
    int exit_code = 0;
    CoTaskString description;
    more->get_Reason(&reason);
    more->get_ExitCode(&exit_code);
    more->get_ProcessDescription(description.out());
    detail = fmt::format(", reason {}, exit code {}, {}", static_cast<int>(reason), exit_code,
                         description.utf8());
  }
  VLOG_ERROR("app_lib", "The web engine's process failed (kind {}{})", static_cast<int>(kind),
             detail);
}

// One more failure; false once there have been too many lately, after
// which the user has been told and the run ends.
bool failure_allowed(App::State& state) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(state.engine_failures, [now](auto at) { return now - at > kFailureWindow; });
  state.engine_failures.push_back(now);
  if (state.engine_failures.size() < kFailuresAllowed)
    return true;
  engine_failed(state, Error{fmt::format("the web engine failed {} times within a minute",
                                         state.engine_failures.size()),
                             static_cast<int>(HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED))});
  return false;
}

// The browser process has gone with every web view of its environment:
// a new environment, and a new web view for each window at its address.
void restart_engine(App::State& state) {
  if (state.engine_restarting || state.exiting || state.startup_failure)
    return;
  if (!failure_allowed(state))
    return;
  state.engine_restarting = true;
  VLOG_INFO("app_lib", "Starting the web engine again");
  for (const auto& window : state.windows) {
    if (!window->address.empty() && !window->pending_url)
      window->pending_url = window->address;
    window->scripts_pending = 0;
    close_engine(*window);
  }
  state.environment.Reset();
  state.environment_requested = false;
  for (const auto& window : state.windows) start_webview(state, *window);
}

void reload(App::State& state, const std::string& label) {
  if (state.exiting || state.startup_failure || !failure_allowed(state))
    return;
  NativeWindow* window = state.find(label);
  if (window == nullptr || !window->webview)
    return;
  if (const HRESULT reloaded = window->webview->Reload(); FAILED(reloaded))
    log_engine_error(hresult_error("Reload", reloaded));
}

}  // namespace

void watch_process_failures(App::State& state, NativeWindow& window) {
  App::State* run = &state;
  const std::string label = window.label;
  subscribe(window, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
            make_handler<ICoreWebView2ProcessFailedEventHandler>(
                IID_ICoreWebView2ProcessFailedEventHandler,
                [run, label](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                  args->get_ProcessFailedKind(&kind);
                  log_process_failure(args, kind);
                  // Not from inside the engine's call: the web views it is
                  // reporting on are closed and made again.
                  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
                    post_to_ui([run] { restart_engine(*run); });
                  else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                    post_to_ui([run, label] { reload(*run, label); });
                  return S_OK;
                }),
            "add_ProcessFailed");
}

void watch_new_windows(App::State& state, NativeWindow& window) {
  App::State* run = &state;
  const std::string label = window.label;
  subscribe(
      window, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [run, label](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            // Handled either way: the engine opens no window of its own.
            args->put_Handled(TRUE);
            CoTaskString uri;
            if (FAILED(args->get_Uri(uri.out())))
              return S_OK;
            const NativeWindow* target = run->find(label);
            // The system's opener may wait on windows of its own: not
            // inside the engine's call.
            post_to_ui([run, page = target ? target->address : std::string(), wanted = uri.utf8()] {
              handle_popup(page, wanted, run->page_guard.page_origins);
            });
            return S_OK;
          }),
      "add_NewWindowRequested");
}

}  // namespace velmora::host
