/*
 * Starts the installer as a child process from its program path and argv, then lets go of the
 * child handle so that neither side depends on the other; command_line is not read here.
 */
#include <stdlib.h>

#include "platform/installer_launch.h"
#include "platform/process.h"

namespace velmora::platform {

Result<void> start_installer(const InstallerStart& start) {
  SpawnOptions options;
  options.program = start.program;
  options.args = start.argv;
  auto child = spawn(options);
  if (!child.has_value())
    return fail(child.error());
  child->release();  // the installer outlives this process
  return {};
}

std::optional<std::string> system_root() {
  const char* value = ::getenv("SYSTEMROOT");
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

}  // namespace velmora::platform
