// Outside requests to end the program (platform/termination_signals.h)
// become the running App's exit request on the UI thread: the run-event
// callback then sees ExitRequested, as for the last window closing, and the
// run ends with 128 + the signal's number.

#include "host/app_state.h"
#include "host/ui_thread.h"
#include "logging/log.h"
#include "platform/termination_signals.h"

namespace velmora::host {

namespace {
// The state of the run in progress, or null between runs. UI thread only:
// the service's thread never touches it, it only posts.
App::State* g_running = nullptr;

void on_request(const platform::TerminationRequest& request) {
  post_to_ui([request] {
    // A repeat while exiting (a second Ctrl-C, a service manager that asks
    // twice) is dropped: the exit already under way decides the status.
    if (g_running == nullptr || g_running->exiting || !g_running->running)
      return;
    VLOG_INFO("app_lib", "Received {}; exiting with status {}", request.cause, request.exit_status);
    g_running->app->request_exit(request.exit_status);
  });
}
}  // namespace

TerminationWatch::TerminationWatch(App::State& state) {
  g_running = &state;
  if (auto routed = platform::route_termination_requests(on_request); !routed.has_value()) {
    VLOG_WARN("app_lib", "Requests to end the program from outside cannot be watched: {}",
              routed.error().message);
  }
}

TerminationWatch::~TerminationWatch() {
  g_running = nullptr;
}

}  // namespace velmora::host
