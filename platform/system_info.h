#pragma once

// Facts about the machine and about the build itself.

#include <cstdint>
#include <string_view>

namespace velmora::platform {

// The number of logical processors the operating system reports (sysconf on
// POSIX, GetSystemInfo on Windows); 0 when it reports none. Asks anew on every
// call. Any thread.
[[nodiscard]] std::uint64_t logical_processor_count();

// The operating-system family this program was compiled for, in lower case.
[[nodiscard]] constexpr std::string_view compiled_os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// The processor architecture this program was compiled for.
[[nodiscard]] constexpr std::string_view compiled_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__) || defined(_M_ARM)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace velmora::platform
