/*
 * Answers path queries through system calls; the two that return text start with a 256-byte buffer
 * and double it until the result fits.
 */
#include "platform/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velmora::platform {

Result<std::filesystem::path> executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return fail(Error::from_call("readlink", errno));
    // readlink truncates silently; a full buffer may mean a longer path.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      // readlink writes no terminator, so its returned length sets the end.
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> current_dir() {
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE means the buffer is too small: 256 grows to 512, then 1024.
    if (errno != ERANGE)
      return fail(Error::from_call("getcwd", errno));
    buffer.resize(buffer.size() * 2);
  }
  // Without this cut, the buffer's zero padding would become part of the path.
  buffer.resize(buffer.find('\0'));
  return std::filesystem::path(buffer);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace velmora::platform
