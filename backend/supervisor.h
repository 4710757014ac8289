#pragma once

// The backend supervisor: makes sure a backend listens on 127.0.0.1:3780,
// launching the Node.js runtime with server.js when none does, and stops the
// backend that this run launched. Both calls run on the main thread; neither
// ever fails or throws: every problem goes to the log under target "app_lib".

#include <filesystem>
#include <optional>

namespace velmora::backend {

// Probes the backend address once and, when nothing answers, searches for the
// runtime and the server script and starts them. Once a backend answers or
// has been started, [::1]:3780 is held (bound, never listening) until
// stop_backend, so no other program can listen where localhost:3780 leads. Blocks for the probe and
// the process start only; never waits for the backend to come up. `resource_dir` is the
// application's resource directory, or nothing when the window shell cannot report it.
void ensure_backend_running(const std::optional<std::filesystem::path>& resource_dir) noexcept;

// Frees [::1]:3780 and terminates the backend launched by
// ensure_backend_running, if any, without waiting for it to end. Any further
// call does nothing.
void stop_backend() noexcept;

}  // namespace velmora::backend
