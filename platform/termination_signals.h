#pragma once

// Requests from outside to end the program: on POSIX the signals SIGTERM (a
// log-out, a service manager, `kill`), SIGHUP (a closed terminal) and SIGINT
// (Ctrl-C); on Windows the console's control events and the end of the
// user's session. Each becomes a call of one handler with the exit status
// the program should end with, so the program can leave through its usual
// exit path instead of dying where it stands.
//
// Exit statuses, the same on every platform: 143 for a request to terminate
// (SIGTERM; on Windows log-off, shut-down and session end), 129 for a hang-up
// (SIGHUP; a closed console window), 130 for an interrupt (SIGINT; Ctrl-C or
// Ctrl-Break).

#include <functional>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

inline constexpr int kTerminateExitStatus = 143;  // 128 + SIGTERM
inline constexpr int kHangUpExitStatus = 129;     // 128 + SIGHUP
inline constexpr int kInterruptExitStatus = 130;  // 128 + SIGINT

struct TerminationRequest {
  int exit_status = kTerminateExitStatus;
  std::string_view cause;  // "SIGTERM", "console close", ...; static text
};

using TerminationHandler = std::function<void(const TerminationRequest&)>;

// Starts routing the requests above to `handler`, which runs on a thread of
// this service (never inside a signal handler, never on the caller's thread)
// and must only hand the request on, quickly and thread-safely. Every
// request reaches it, a second one too: deciding what a repeat means is the
// caller's business. A later call replaces the handler; an empty handler
// swallows the requests. The routing stays in place until the process ends.
//
// On Windows the thread also owns a hidden top-level window so the session's
// end (WM_QUERYENDSESSION / WM_ENDSESSION) is seen without a console; for
// the events after which Windows ends the process once the handler returns
// (console close, log-off, shut-down, session end) the service holds that
// return back for a few seconds, so the exit path has time to finish.
[[nodiscard]] Result<void> route_termination_requests(TerminationHandler handler);

}  // namespace velmora::platform
