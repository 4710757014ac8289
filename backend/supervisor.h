#pragma once

// The backend supervisor: makes sure a backend listens on 127.0.0.1:3780,
// launching the Node.js runtime with server.js when none does, and stops the
// backend that this run launched. Both calls run on the main thread; neither
// ever fails or throws: every problem goes to the log under target "app_lib".

#include <filesystem>
#include <optional>

#include "platform/port_reservation.h"
#include "backend/candidates.h"

namespace velmora::backend {

// Probes the backend address once and, when nothing answers, searches for the
// runtime and the server script and starts them. Then, whatever it found,
// [::1]:3780 is held (bound, never listening) until stop_backend, so no other
// program can listen where localhost:3780 leads; a second instance of this
// user finds it held by the first, which says so through a lock in the
// user's private folder. Blocks for the probe, the process start and the
// hold (up to 0.2 s when the address is taken); never waits for the backend. `resource_dir` is the
// application's resource directory, or nothing when the window shell cannot report it.
// `search` says whether a development tree is searched too (candidates.h).
void ensure_backend_running(const std::optional<std::filesystem::path>& resource_dir,
                            ScriptSearch search) noexcept;

// How [::1]:3780 stands for this run (HoldState). While another instance of
// this user holds it, each call looks again (a few milliseconds) and takes
// it over once that instance has let it go. Any thread.
[[nodiscard]] platform::HoldReport port_hold() noexcept;

// Frees [::1]:3780 and terminates the backend launched by
// ensure_backend_running, if any, without waiting for it to end. Any further
// call does nothing.
void stop_backend() noexcept;

}  // namespace velmora::backend
