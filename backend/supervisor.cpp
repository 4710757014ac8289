#include "backend/supervisor.h"

#include <exception>
#include <string>
#include <utility>

#include "backend/candidates.h"
#include "backend/supervisor_internal.h"
#include "logging/log.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/port_reservation.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kForcedExitCode = 1;

bool backend_answers(std::string_view probe_address) {
  const auto address = platform::parse_ipv4_socket_address(probe_address);
  return address.has_value() && platform::tcp_connect_probe(*address).has_value();
}

fs::path executable_dir_or_dot() {
  const auto executable = platform::executable_path();
  if (!executable.has_value() || !executable->has_parent_path())
    return ".";
  return executable->parent_path();
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (platform::path_exists(candidate))
      return candidate;
  }
  return std::nullopt;
}

// The runtime runs in the script's folder, so a script path relative to our
// current directory would no longer name the script there.
fs::path script_argument(const fs::path& script) {
  if (script.is_absolute())
    return script;
  const auto here = platform::current_dir();
  // getcwd gives a path free of links, so folding ".." away lexically is exact.
  return here.has_value() ? (*here / script).lexically_normal() : script;
}

// `localhost` leads to ::1 as well as to 127.0.0.1, and the engine tries
// ::1 first: while our backend serves 127.0.0.1, another user listening on
// [::1] would be handed the workstation page. Holding that address (bound,
// never listening: connections are refused and fall back to 127.0.0.1) makes
// that impossible until stop_backend.
void hold_other_address(const SupervisorOptions& options, BackendProcessSlot& slot) {
  const auto address = platform::parse_ipv4_socket_address(options.probe_address);
  if (!address)
    return;
  auto held = platform::reserve_ipv6_loopback_port(address->port);
  if (!held.has_value()) {
    VLOG_WARN(kLogTarget,
              "Could not hold [::1]:{} ({}); while another program listens there, the "
              "workstation page's commands are refused.",
              address->port, held.error().message);
    return;
  }
  slot.hold(std::move(*held));
}

void launch(const SupervisorOptions& options, BackendProcessSlot& slot) {
  if (backend_answers(options.probe_address)) {
    VLOG_INFO(kLogTarget, "Velmora backend is already running on port 3780.");
    hold_other_address(options, slot);
    return;
  }

  const fs::path resource_dir = options.resource_dir.value_or(".");
  const fs::path executable_dir =
      options.executable_dir ? *options.executable_dir : executable_dir_or_dot();

  const auto script = first_existing(script_candidates(resource_dir, executable_dir));
  if (!script) {
    VLOG_WARN(kLogTarget, "Could not locate standalone server.js. Assuming external dev server.");
    return;
  }
  const auto runtime = first_existing(runtime_candidates(resource_dir, executable_dir));
  const fs::path runtime_command = runtime ? *runtime : fs::path(kRuntimeFallback);
  const fs::path working_dir = working_directory_for(*script);
  const fs::path argument = script_argument(*script);

  VLOG_INFO(kLogTarget, "Spawning background backend server: {} {} (cwd: {})",
            path_text(runtime_command), path_text(argument), quoted_text(path_text(working_dir)));

  platform::SpawnOptions spawn_options;
  spawn_options.program = runtime_command;
  spawn_options.args = {path_text(argument)};
  spawn_options.working_dir = working_dir;
  spawn_options.env_add = {
      {"PORT", std::string(kBackendPort)},
      {"HOSTNAME", std::string(kBackendHost)},
      {"NODE_ENV", "production"},
      {"IS_DESKTOP", "1"},
  };
  spawn_options.creation_flags = platform::kCreateNoWindow;

  auto child = platform::spawn(spawn_options);
  if (!child.has_value()) {
    VLOG_ERROR(kLogTarget, "Failed to spawn local backend server: {}", child.error().message);
    return;
  }
  VLOG_INFO(kLogTarget, "Backend server spawned successfully with PID {}", child->pid());
  slot.store(std::move(*child));
  // The backend takes a moment to listen on 127.0.0.1, which this leaves free.
  hold_other_address(options, slot);
}

}  // namespace

BackendProcessSlot& process_slot() {
  static BackendProcessSlot slot;
  return slot;
}

void ensure_backend_running_with(const SupervisorOptions& options,
                                 BackendProcessSlot& slot) noexcept {
  // Start-up must go on whatever happens here (even an allocation failure).
  try {
    launch(options, slot);
  } catch (...) {
  }
}

void stop_backend_in(BackendProcessSlot& slot) noexcept {
  try {
    // Dropped at once: the address is free again.
    (void)slot.take_reservation();
    auto guard = slot.lock();
    if (!guard)
      return;
    std::optional<platform::ChildProcess> child = std::exchange(guard->entry(), std::nullopt);
    if (!child)
      return;
    VLOG_INFO(kLogTarget, "Stopping background backend server (PID {})...", child->pid());
    // Failure (it may have ended already) changes nothing: the handles go either way.
    (void)child->terminate(kForcedExitCode);
    child->release();
  } catch (...) {
    // The guard has marked the slot unusable on the way out.
  }
}

void ensure_backend_running(const std::optional<std::filesystem::path>& resource_dir) noexcept {
  try {
    SupervisorOptions options;
    options.resource_dir = resource_dir;
    launch(options, process_slot());
  } catch (...) {
  }
}

void stop_backend() noexcept {
  stop_backend_in(process_slot());
}

}  // namespace velmora::backend
