#include "platform/listeners.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/whole_file.h"

namespace velmora::platform {
namespace {

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The kernel prints an address as 32-bit words in hex, each as this machine
// holds it in memory; the bytes in memory are the address in network order.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view hex,
                                                          std::size_t& length) {
  std::array<std::uint8_t, 16> bytes{};
  if (hex.size() != 8 && hex.size() != 32)
    return std::nullopt;
  length = hex.size() / 2;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value)
      return std::nullopt;
    const std::uint32_t in_memory =
        std::endian::native == std::endian::little ? *value : std::byteswap(*value);
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[word * 4 + i] = static_cast<std::uint8_t>(in_memory >> (8 * i));
    }
  }
  return bytes;
}

// The text of an address a loopback connection reaches, or none.
std::optional<std::string> reachable_address(const std::array<std::uint8_t, 16>& bytes,
                                             std::size_t length) {
  const auto ipv4 = [](const std::uint8_t* octets) -> std::optional<std::string> {
    if (octets[0] == 127 && octets[1] == 0 && octets[2] == 0 && octets[3] == 1)
      return "127.0.0.1";
    if (octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0)
      return "0.0.0.0";
    return std::nullopt;
  };
  if (length == 4)
    return ipv4(bytes.data());
  const auto zero_until = [&bytes](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
      if (bytes[i] != 0)
        return false;
    }
    return true;
  };
  if (zero_until(15) && bytes[15] == 1)
    return "::1";
  if (zero_until(16))
    return "::";
  // An IPv4-mapped address takes IPv4 connections to that address.
  if (zero_until(10) && bytes[10] == 0xFF && bytes[11] == 0xFF) {
    if (auto mapped = ipv4(bytes.data() + 12))
      return "::ffff:" + *mapped;
  }
  return std::nullopt;
}

std::optional<ProcTcpListener> parse_row(std::string_view line, std::uint16_t port) {
  std::array<std::string_view, 8> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos)
      return std::nullopt;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  // sl, local address, remote address, state, queues, timer, retransmits, uid.
  if (fields[3] != "0A")
    return std::nullopt;
  const std::string_view local = fields[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto row_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
  const auto uid = parse_number<std::uint32_t>(fields[7], 10);
  if (!row_port || *row_port != port || !uid)
    return std::nullopt;
  std::size_t length = 0;
  const auto bytes = parse_address(local.substr(0, colon), length);
  if (!bytes)
    return std::nullopt;
  auto address = reachable_address(*bytes, length);
  if (!address)
    return std::nullopt;
  return ProcTcpListener{std::move(*address), port, *uid};
}

}  // namespace

std::vector<ProcTcpListener> parse_proc_net_tcp(std::string_view table, std::uint16_t port) {
  std::vector<ProcTcpListener> rows;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (auto row = parse_row(table.substr(0, end), port))
      rows.push_back(std::move(*row));
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return rows;
}

Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port) {
  // A socket's uid in the table is that of the process that made it, as
  // this process's effective uid is. Numbers only: a name would cost a user
  // database lookup per row, and with a network user database that can
  // stall the caller (the UI thread) for as long as the network takes.
  const auto me = static_cast<std::uint32_t>(geteuid());
  std::vector<TcpListener> listeners;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = read_whole_file(file);
    if (!table.has_value()) {
      // A kernel without IPv6 has no tcp6 table, and then no IPv6 listener.
      if (table.error().os_code == ENOENT && std::string_view(file).ends_with('6'))
        continue;
      return fail(Error{fmt::format("{}: {}", file, table.error().message), table.error().os_code});
    }
    for (ProcTcpListener& row : parse_proc_net_tcp(*table, port)) {
      listeners.push_back(TcpListener{std::move(row.address), row.port, row.uid == me,
                                      fmt::format("uid {}", row.uid)});
    }
  }
  return listeners;
}

}  // namespace velmora::platform
