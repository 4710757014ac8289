#pragma once

// Linux only: the two ways listeners_posix.cpp reads a port's listeners, for
// its tests and its benchmark. The kernel's socket diagnostics (sock_diag
// netlink) answer for one port; /proc/net/tcp{,6} lists every socket of the
// namespace and is read only when the kernel offers no TCP diagnostics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::platform {

struct ListenerRow {
  std::string address;  // as in TcpListener
  std::uint16_t port;
  std::uint32_t uid;
};

// The text of a local address that a connection to 127.0.0.1 or ::1 reaches
// ("127.0.0.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1"), or none. `bytes`
// is an IPv4 (4 bytes) or IPv6 (16 bytes) address in network order.
[[nodiscard]] std::optional<std::string> reachable_address(std::span<const std::uint8_t> bytes);

// The LISTEN rows (state 0A) of one /proc/net/tcp or /proc/net/tcp6 table on
// `port` whose local address a loopback connection reaches. Rows that do not
// parse are skipped. Addresses are in the kernel's notation, words in this
// machine's byte order.
[[nodiscard]] std::vector<ListenerRow> parse_proc_net_tcp(std::string_view table,
                                                          std::uint16_t port);

// Both /proc tables read whole and parsed: its cost grows with every socket
// of the network namespace, whoever holds it.
[[nodiscard]] Result<std::vector<ListenerRow>> proc_listeners(std::uint16_t port);

// The kernel's TCP listeners on `port` with a reachable address, IPv4 and
// IPv6, asked through sock_diag with the port as a filter. Its cost grows
// with the namespace's listening sockets (the kernel walks them), not with
// its connections. An error with os_code EPROTONOSUPPORT means this kernel
// offers no TCP socket diagnostics (or a sandbox forbids them).
[[nodiscard]] Result<std::vector<ListenerRow>> sock_diag_listeners(std::uint16_t port);

// The sockets that would take a connection from loopback to 127.0.0.1:`port`
// and to [::1]:`port` now, by the kernel's own look-up (a hash look-up,
// whatever else listens on the machine): each one's socket cookie, unique
// for the system's life, or none. Any change among a port's reachable
// listeners that matters for who answers shows here.
struct LoopbackTakers {
  std::optional<std::uint64_t> ipv4;
  std::optional<std::uint64_t> ipv6;
  bool operator==(const LoopbackTakers&) const = default;
};
[[nodiscard]] Result<LoopbackTakers> sock_diag_loopback_takers(std::uint16_t port);

}  // namespace velmora::platform
