#pragma once

// Who listens on a loopback TCP port: used to tell our own backend from a
// program of another user that took its port.

#include <cstdint>
#include <string>
#include <string_view>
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
// Blocks briefly (a table read, and on Windows a look at each listening process's token); no
// name service is asked, so it never waits on the network. Any thread.
[[nodiscard]] Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port);

// Linux only (listeners_posix.cpp): one row of /proc/net/tcp or /proc/net/tcp6.
struct ProcTcpListener {
  std::string address;
  std::uint16_t port;
  std::uint32_t uid;
};
// The LISTEN rows (state 0A) of one such table on `port` whose local address a
// loopback connection reaches. Rows that do not parse are skipped. Addresses
// are in the kernel's notation, words in this machine's byte order.
[[nodiscard]] std::vector<ProcTcpListener> parse_proc_net_tcp(std::string_view table,
                                                              std::uint16_t port);

}  // namespace velmora::platform
