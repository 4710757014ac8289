#pragma once

// Large buffers that are written once from start to end: a file's bytes, the
// JSON text of a reply, a downloaded package.

#include <cstddef>

namespace velmora::platform {

// Asks the system to back [data, data + size) with large pages before it is
// first written. On a machine where every first touch of a small page is
// expensive (virtual machines), this is what lets a buffer of hundreds of
// megabytes be filled at memory speed rather than at page-fault speed. Only a
// hint: nothing changes when the system declines, and small ranges are left
// alone.
void prefer_large_pages(void* data, std::size_t size) noexcept;

}  // namespace velmora::platform
