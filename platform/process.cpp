// Ownership of a ChildProcess's handles, the same on every platform; spawning,
// terminating and releasing are in process_{posix,win32}.cpp.

#include <utility>

#include "platform/process.h"

namespace velmora::platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)),
      m_process(std::exchange(other.m_process, -1)),
      m_thread(std::exchange(other.m_thread, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, 0);
    m_process = std::exchange(other.m_process, -1);
    m_thread = std::exchange(other.m_thread, -1);
  }
  return *this;
}

}  // namespace velmora::platform
