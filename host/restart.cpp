/*
 * Spawns a second process from the running executable's own path and lets go of its handle;
 * failure to find the path or to spawn goes back to the caller.
 */
#include "host/restart.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace velmora::host {

Result<void> restart_process(const std::vector<std::string>& arguments) {
  auto self = platform::executable_path();
  if (!self.has_value())
    return fail(self.error());
  platform::SpawnOptions options;
  options.program = *self;
  options.args = arguments;
  auto child = platform::spawn(options);
  if (!child.has_value())
    return fail(child.error());
  child->release();  // the new instance outlives this one
  return {};
}

}  // namespace velmora::host
