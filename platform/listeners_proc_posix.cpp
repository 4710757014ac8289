// Listeners read from /proc/net/tcp{,6}: the fallback for a kernel without
// TCP socket diagnostics, and the reachable-address rule both ways share.

#include <errno.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include <fmt/format.h>

#include "platform/listeners_linux.h"
#include "platform/whole_file.h"

namespace velmora::platform {
namespace {

// The whole text must be one number: an empty text, trailing characters or a value too large for
// Number gives none.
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
std::optional<std::vector<std::uint8_t>> parse_address(std::string_view hex) {
  // Eight hex digits are the single word of an IPv4 address, 32 are the four words of an IPv6 one.
  if (hex.size() != 8 && hex.size() != 32)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(hex.size() / 2);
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

// Gives a row when the line is a listening socket on the port with a reachable address. The
// table's heading line drops out because its fourth field is not 0A.
std::optional<ListenerRow> parse_row(std::string_view line, std::uint16_t port) {
  std::array<std::string_view, 8> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos)
      return std::nullopt;
    line.remove_prefix(start);
    // At the last field find returns npos, which min turns into the rest of the line.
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
  // The port is printed as a plain hex number, so unlike the address it needs no byte reordering:
  // 1F90 is 8080. The uid is decimal.
  const auto row_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
  const auto uid = parse_number<std::uint32_t>(fields[7], 10);
  if (!row_port || *row_port != port || !uid)
    return std::nullopt;
  const auto bytes = parse_address(local.substr(0, colon));
  if (!bytes)
    return std::nullopt;
  auto address = reachable_address(*bytes);
  if (!address)
    return std::nullopt;
  return ListenerRow{std::move(*address), port, *uid};
}

}  // namespace

std::optional<std::string> reachable_address(std::span<const std::uint8_t> bytes) {
  const auto ipv4 = [](std::span<const std::uint8_t> octets) -> std::optional<std::string> {
    if (octets[0] == 127 && octets[1] == 0 && octets[2] == 0 && octets[3] == 1)
      return "127.0.0.1";
    if (octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0)
      return "0.0.0.0";
    return std::nullopt;
  };
  // The lambda reads four octets unchecked, so the length has to be settled before it is called.
  if (bytes.size() == 4)
    return ipv4(bytes);
  if (bytes.size() != 16)
    return std::nullopt;
  const auto zero_until = [&bytes](std::size_t end) {
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                       [](std::uint8_t byte) { return byte == 0; });
  };
  if (zero_until(15) && bytes[15] == 1)
    return "::1";
  if (zero_until(16))
    return "::";
  // An IPv4-mapped address takes IPv4 connections to that address.
  if (zero_until(10) && bytes[10] == 0xFF && bytes[11] == 0xFF) {
    if (auto mapped = ipv4(bytes.subspan(12)))
      return "::ffff:" + *mapped;
  }
  return std::nullopt;
}

std::vector<ListenerRow> parse_proc_net_tcp(std::string_view table, std::uint16_t port) {
  std::vector<ListenerRow> rows;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (auto row = parse_row(table.substr(0, end), port))
      rows.push_back(std::move(*row));
    // A last line without a newline has end equal to the table's size; the min keeps remove_prefix
    // from going past the end.
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return rows;
}

Result<std::vector<ListenerRow>> proc_listeners(std::uint16_t port) {
  std::vector<ListenerRow> rows;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = read_whole_file(file);
    if (!table.has_value()) {
      // A kernel without IPv6 has no tcp6 table, and then no IPv6 listener.
      if (table.error().os_code == ENOENT && std::string_view(file).ends_with('6'))
        continue;
      // Any other failure drops the rows already gathered, so a caller never takes a partial list
      // for a full one. The os_code is passed on with the file named in the message.
      return fail(Error{fmt::format("{}: {}", file, table.error().message), table.error().os_code});
    }
    std::ranges::move(parse_proc_net_tcp(*table, port), std::back_inserter(rows));
  }
  return rows;
}

}  // namespace velmora::platform
