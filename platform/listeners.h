#pragma once

// Who listens on a loopback TCP port: used to tell our own backend from a
// program of another user that took its port.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::platform {

struct TcpListener {
  std::string address;  // "127.0.0.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1"
  std::uint16_t port;
  bool owned_by_current_user;
  // The owning account as the system numbers it, looked up in no user
  // database: "uid {n}" (POSIX) or the SID's text (Windows); "unknown" when
  // it cannot be read.
  std::string owner;
};

// Every TCP socket in the LISTEN state on `port` that a connection to 127.0.0.1 or ::1 can reach
// (loopback or wildcard addresses, IPv4 and IPv6), each with whether this process's user owns it.
// Blocks briefly; no name service is asked, so it never waits on the network. Any thread.
//
// On Linux a call costs the same however many sockets other users hold: the kernel is asked
// which sockets take a loopback connection to the port now (two hash look-ups), and the full list,
// which the kernel builds by walking every listening socket, is read again only when those
// sockets changed since the last call for the port. A listener that appears without taking
// those connections (one bound to another device, or another socket of the taker's own port
// group, which only the taker's user can add) therefore shows only at the next such change.
// On Windows the system's listener table is read on each call.
[[nodiscard]] Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port);

}  // namespace velmora::platform
