/*
 * Asks sysconf for the processors online now and turns its -1 failure into 0.
 */
#include "platform/system_info.h"

#include <unistd.h>

namespace velmora::platform {

std::uint64_t logical_processor_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

}  // namespace velmora::platform
