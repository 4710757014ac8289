#include "platform/memory.h"

namespace velmora::platform {

// Large pages on Windows need the "lock pages in memory" privilege and a
// dedicated allocation; an ordinary buffer cannot be moved onto them.
void prefer_large_pages(void*, std::size_t) noexcept {}

}  // namespace velmora::platform
