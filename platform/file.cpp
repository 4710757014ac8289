// Ownership of an AppendFile's handle and what is built on the platform's
// calls, the same on every platform; opening, reading, writing and closing
// are in file_{posix,win32}.cpp.

#include <utility>

#include "platform/file.h"

namespace velmora::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kInvalid)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = std::exchange(other.m_handle, kInvalid);
  }
  return *this;
}

AppendFile::~AppendFile() {
  close();
}

Result<std::optional<char>> AppendFile::last_byte() const {
  auto size = length();
  if (!size.has_value())
    return fail(std::move(size.error()));
  if (*size == 0)
    return std::optional<char>();
  return byte_at(*size - 1);
}

}  // namespace velmora::platform
