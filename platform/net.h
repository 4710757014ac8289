#pragma once

// A plain TCP reachability probe.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> octets{};
  std::uint16_t port = 0;
};

// Parses "a.b.c.d:port" (dotted decimal, no name lookup). Leading zeros are
// refused so "010" cannot be read as octal by some other parser.
[[nodiscard]] inline std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(
    std::string_view text) {
  const auto read_number = [&text](char stop, unsigned max) -> std::optional<unsigned> {
    const std::size_t end = stop == '\0' ? text.size() : text.find(stop);
    if (end == std::string_view::npos || end == 0 || end > 5)
      return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0')
      return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || value > max) {
      return std::nullopt;
    }
    text.remove_prefix(stop == '\0' ? end : end + 1);
    return value;
  };
  Ipv4SocketAddress address;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto octet = read_number(i < 3 ? '.' : ':', 255);
    if (!octet)
      return std::nullopt;
    address.octets[i] = static_cast<std::uint8_t>(*octet);
  }
  const auto port = read_number('\0', 65535);
  if (!port)
    return std::nullopt;
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

// Opens one TCP connection with a plain blocking connect (no time-out of its
// own, no retry) and closes it at once without sending or reading anything.
// Blocks the calling thread for as long as the OS takes to accept or refuse.
[[nodiscard]] Result<void> tcp_connect_probe(const Ipv4SocketAddress& address);

}  // namespace velmora::platform
