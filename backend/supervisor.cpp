#include "backend/supervisor.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/candidates.h"
#include "backend/supervisor_internal.h"
#include "logging/log.h"
#include "platform/instance_lock.h"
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

// The file through which this user's instances learn that one of them holds
// the other address, in the user's private folder.
constexpr std::string_view kHoldLockName = "com.velmora.workstation.port-3780.lock";
// A look that finds the address taken and the lock free may have come
// between another instance's bind and its lock (or its release of the two):
// it looks again, this many times, this far apart.
constexpr int kStartupLooks = 10;
constexpr int kLaterLooks = 3;
constexpr auto kLookPause = std::chrono::milliseconds(20);

struct Claim {
  platform::HoldReport report;
  platform::PortReservation reservation;
  platform::InstanceLock lock;
};

// `localhost` leads to ::1 as well as to 127.0.0.1, and the engine tries ::1
// first: while our backend serves 127.0.0.1, another user listening on [::1]
// would be handed the workstation page. Binding that address (never
// listening: connections are refused and fall back to 127.0.0.1) keeps
// everyone else out. Only one program can bind it, so a second instance of
// this user cannot: the holder binds first and then takes the lock, and lets
// go of the lock first, so whoever holds the lock holds the address, and a
// lock on a file only this user can open proves that the holder is this
// user's. Nothing is logged here; the permission check says what a lost
// hold means.
Claim claim_other_address(std::uint16_t port, const Result<fs::path>& lock_file, int looks) {
  std::string bind_error;
  for (int look = 0; look < looks; ++look) {
    if (look > 0)
      std::this_thread::sleep_for(kLookPause);
    auto held = platform::reserve_ipv6_loopback_port(port);
    if (held.has_value()) {
      Claim claim{{platform::HoldState::Ours, {}}, std::move(*held), {}};
      if (lock_file.has_value()) {
        auto lock = platform::hold_instance_lock(*lock_file);
        if (lock.has_value())
          claim.lock = std::move(*lock);
        else
          VLOG_WARN(kLogTarget,
                    "Could not lock {} ({}): another Velmora of this user cannot tell that this "
                    "one holds [::1]:{}, and refuses the workstation page's commands.",
                    path_text(*lock_file), lock.error().message, port);
      }
      return claim;
    }
    if (platform::no_ipv6_loopback(held.error()))
      return Claim{{platform::HoldState::Ours, {}}, {}, {}};
    bind_error = held.error().message;
    if (!lock_file.has_value())
      break;
    if (auto elsewhere = platform::instance_lock_held_elsewhere(*lock_file);
        elsewhere.has_value() && *elsewhere)
      return Claim{{platform::HoldState::OtherInstance, {}}, {}, {}};
  }
  std::string seen = fmt::format("[::1]:{} could not be held ({})", port, bind_error);
  if (lock_file.has_value())
    seen += " and no other Velmora of this user holds it";
  else
    seen += fmt::format(", and whether another Velmora of this user holds it cannot be told ({})",
                        lock_file.error().message);
  return Claim{{platform::HoldState::Lost, std::move(seen)}, {}, {}};
}

void keep(BackendProcessSlot::AddressHold& hold, Claim claim) {
  hold.report = std::move(claim.report);
  // The address first, then the lock: the order the holder's invariant needs.
  hold.reservation = std::move(claim.reservation);
  hold.lock = std::move(claim.lock);
}

void hold_other_address(const SupervisorOptions& options, BackendProcessSlot& slot) {
  const auto address = platform::parse_ipv4_socket_address(options.probe_address);
  if (!address)
    return;
  Result<fs::path> folder = options.lock_folder ? Result<fs::path>(*options.lock_folder)
                                                : platform::user_private_folder();
  Result<fs::path> lock_file = folder.has_value() ? Result<fs::path>(*folder / kHoldLockName)
                                                  : Result<fs::path>(fail(folder.error()));
  Claim claim = claim_other_address(address->port, lock_file, kStartupLooks);
  slot.with_hold([&](BackendProcessSlot::AddressHold& hold) {
    hold.lock_file = std::move(lock_file);
    keep(hold, std::move(claim));
  });
}

void launch(const SupervisorOptions& options, BackendProcessSlot& slot) {
  if (backend_answers(options.probe_address)) {
    VLOG_INFO(kLogTarget, "Velmora backend is already running on port 3780.");
    return;
  }

  const fs::path resource_dir = options.resource_dir.value_or(".");
  const fs::path executable_dir =
      options.executable_dir ? *options.executable_dir : executable_dir_or_dot();

  const auto script =
      first_existing(script_candidates(resource_dir, executable_dir, options.search));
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
    // In every branch, the one that leaves the backend to an external
    // development server included: the grant needs the address held. Our
    // backend takes a moment to listen on 127.0.0.1, which this leaves free.
    hold_other_address(options, slot);
  } catch (...) {
  }
}

platform::HoldReport port_hold_in(BackendProcessSlot& slot, std::uint16_t port) noexcept {
  try {
    return slot.with_hold([port](BackendProcessSlot::AddressHold& hold) {
      // The instance that held the address may have ended since: look again,
      // and take the address over when it is free.
      if (hold.report.state == platform::HoldState::OtherInstance)
        keep(hold, claim_other_address(port, hold.lock_file, kLaterLooks));
      return hold.report;
    });
  } catch (...) {
    return platform::HoldReport{platform::HoldState::Lost, "the hold could not be read"};
  }
}

void stop_backend_in(BackendProcessSlot& slot) noexcept {
  try {
    // Dropped at once, the lock before the address: the address is free again.
    slot.with_hold([](BackendProcessSlot::AddressHold& hold) {
      hold.lock.release();
      hold.reservation.release();
    });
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

void ensure_backend_running(const std::optional<std::filesystem::path>& resource_dir,
                            ScriptSearch search) noexcept {
  try {
    SupervisorOptions options;
    options.resource_dir = resource_dir;
    options.search = search;
    ensure_backend_running_with(options, process_slot());
  } catch (...) {
  }
}

platform::HoldReport port_hold() noexcept {
  const auto address = platform::parse_ipv4_socket_address(kProbeAddress);
  return port_hold_in(process_slot(), address ? address->port : 0);
}

void stop_backend() noexcept {
  stop_backend_in(process_slot());
}

}  // namespace velmora::backend
