/*
 * Takes the processor count from GetSystemInfo, which has no failure to report.
 */
#include "platform/system_info.h"

#include <windows.h>

namespace velmora::platform {

std::uint64_t logical_processor_count() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

}  // namespace velmora::platform
