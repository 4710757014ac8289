#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::platform {

void prefer_large_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  // Below two large pages there is nothing a large page could back whole.
  constexpr std::size_t kLargePage = 2u << 20;
  if (data == nullptr || size < 2 * kLargePage)
    return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace velmora::platform
