// Ownership of an AppendFile's handle, the same on every platform; opening,
// writing and closing are in file_{posix,win32}.cpp.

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

}  // namespace velmora::platform
