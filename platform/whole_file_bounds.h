#pragma once

// The size and memory checks of a whole-file read, shared by checked_file.cpp
// and its tests. Not part of the platform's interface.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/checked_file.h"
#include "platform/error.h"

namespace velmora::platform::detail {

// Runs `read` (which sizes its buffer from `length` up front) unless the
// file is longer than `limit` or than the machine's `memory`; a buffer that
// cannot be had, then or while the file grows, becomes the error
// `out_of_memory` rather than an exception. The text names the file's length
// and never the machine's memory, which is no page's business.
template <class Read>
[[nodiscard]] Result<std::string> read_within_memory(std::uint64_t length, std::uint64_t limit,
                                                     std::uint64_t memory, int out_of_memory,
                                                     Read read) {
  if (length > limit)
    return fail(too_large(limit));
  if (length > memory) {
    return fail(Error{fmt::format("{}: the file holds {} bytes, more than this machine's memory",
                                  os_error_description(out_of_memory), length),
                      out_of_memory});
  }
  try {
    return read(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return fail(Error::from_os(out_of_memory));
  } catch (const std::length_error&) {
    return fail(Error::from_os(out_of_memory));
  }
}

}  // namespace velmora::platform::detail
