#pragma once

// Win32 only, for platform/'s own socket code.

namespace velmora::platform::detail {

// Winsock needs one WSAStartup per process before any socket call: the first
// call makes it, every call returns its result (0 when Winsock is ready).
[[nodiscard]] int winsock_ready();

}  // namespace velmora::platform::detail
