#include "host/restart.h"

#if __has_include("platform/process.h") && __has_include("platform/paths.h")
#include "platform/paths.h"
#include "platform/process.h"
#define VELMORA_HAVE_SPAWN 1
#endif

namespace velmora::host {

Result<void> restart_process(const std::vector<std::string>& arguments) {
#ifdef VELMORA_HAVE_SPAWN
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
#else
  // TODO: start the executable through platform::spawn once platform/process.h lands.
  (void)arguments;
  return fail("restart is not available in this build");
#endif
}

}  // namespace velmora::host
