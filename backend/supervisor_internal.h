#pragma once

// The supervisor with its fixed values made replaceable, so tests can point
// it at another address, other base directories and a slot of their own.
// The public functions in supervisor.h use the defaults and the process-wide slot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/candidates.h"
#include "backend/process_slot.h"

namespace velmora::backend {

inline constexpr std::string_view kBackendHost = "127.0.0.1";
inline constexpr std::string_view kBackendPort = "3780";
inline constexpr std::string_view kProbeAddress = "127.0.0.1:3780";
inline constexpr std::string_view kLogTarget = "app_lib";

struct SupervisorOptions {
  std::string probe_address{kProbeAddress};
  // Nothing: "." (the window shell could not report it).
  std::optional<std::filesystem::path> resource_dir;
  // Nothing: the folder of the running executable, or "." without one.
  std::optional<std::filesystem::path> executable_dir;
  // Where the lock on the other address lives. Nothing: the user's private
  // folder (platform::user_private_folder).
  std::optional<std::filesystem::path> lock_folder;
  ScriptSearch search = ScriptSearch::Development;
};

void ensure_backend_running_with(const SupervisorOptions& options,
                                 BackendProcessSlot& slot) noexcept;
void stop_backend_in(BackendProcessSlot& slot) noexcept;
[[nodiscard]] platform::HoldReport port_hold_in(BackendProcessSlot& slot,
                                                std::uint16_t port) noexcept;

// The one slot of this process.
[[nodiscard]] BackendProcessSlot& process_slot();

}  // namespace velmora::backend
