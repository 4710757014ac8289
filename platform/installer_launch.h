#pragma once

// Starting an update installer so that it outlives this process. Any thread;
// returns as soon as the installer has been started (or could not be).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::platform {

struct InstallerStart {
  std::filesystem::path program;
  // POSIX: handed to the program as separate arguments, no shell between.
  std::vector<std::string> argv;
  // Windows: the parameters as one text for the system shell.
  std::string command_line;
};

// Windows: ShellExecuteW with the "open" verb, the window shown normally and
// no working folder; a result of 32 or below fails with
// shell_execute_failure_text. POSIX: starts the program directly, which must
// be executable (see make_owner_executable).
[[nodiscard]] Result<void> start_installer(const InstallerStart& start);

// The SYSTEMROOT environment variable (the Windows folder), if set.
[[nodiscard]] std::optional<std::string> system_root();

// The text for a ShellExecuteW result of 32 or below.
[[nodiscard]] inline std::string shell_execute_failure_text(std::intptr_t code) {
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case 2:
    case 3:
    case 5:
    case 8:
    case 11:
      return os_error_description(static_cast<int>(code));
    case 26:
      return "a sharing violation occurred";
    case 27:
    case 31:
      return "no application is associated with the installer";
    case 28:
    case 29:
    case 30:
      return "the DDE transaction failed";
    case 32:
      return "the specified DLL was not found";
    default:
      return "ShellExecuteW failed with code " + std::to_string(code);
  }
}

}  // namespace velmora::platform
