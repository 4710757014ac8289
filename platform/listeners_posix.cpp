#include "platform/listeners.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/listeners_linux.h"

namespace velmora::platform {
namespace {

// The last full list read for a port, with the sockets that took loopback
// connections to it when the list was read.
struct Snapshot {
  std::uint16_t port = 0;
  LoopbackTakers takers;
  std::vector<ListenerRow> rows;
};

// The full list: from the kernel's diagnostics for the port, or from the
// whole /proc tables where this kernel offers none.
Result<std::vector<ListenerRow>> read_listeners(std::uint16_t port) {
  auto rows = sock_diag_listeners(port);
  if (!rows.has_value() && rows.error().os_code == EPROTONOSUPPORT)
    return proc_listeners(port);
  return rows;
}

// A socket's uid is that of the process that made it, as this process's
// effective uid is. Numbers only: a name would cost a user database lookup
// per row, and with a network user database that can stall the caller (the
// UI thread) for as long as the network takes.
std::vector<TcpListener> with_owners(const std::vector<ListenerRow>& rows) {
  const auto me = static_cast<std::uint32_t>(geteuid());
  std::vector<TcpListener> listeners;
  for (const ListenerRow& row : rows) {
    listeners.push_back(
        TcpListener{row.address, row.port, row.uid == me, fmt::format("uid {}", row.uid)});
  }
  return listeners;
}

std::size_t distinct_takers(const LoopbackTakers& takers) {
  if (takers.ipv4 && takers.ipv6)
    return *takers.ipv4 == *takers.ipv6 ? 1 : 2;
  return (takers.ipv4 ? 1 : 0) + (takers.ipv6 ? 1 : 0);
}

}  // namespace

Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port) {
  static std::mutex mutex;
  static std::optional<Snapshot> last;
  const std::lock_guard lock(mutex);

  // Who takes a loopback connection, asked before the list is read: a change
  // that falls between the two shows as a change at the next call.
  auto takers = sock_diag_loopback_takers(port);
  if (takers.has_value() && last && last->port == port && last->takers == *takers)
    return with_owners(last->rows);
  last.reset();
  auto rows = read_listeners(port);
  if (!rows.has_value())
    return fail(rows.error());
  auto listeners = with_owners(*rows);
  // Without the look-up nothing would tell a change: no snapshot is kept.
  // Kept only when the list is exactly what the takers explain, read the
  // same before and after it: a socket going away between the two reads, or
  // one the look-ups do not name, would otherwise be answered for good.
  auto after = sock_diag_loopback_takers(port);
  if (takers.has_value() && after.has_value() && *after == *takers &&
      rows->size() == distinct_takers(*takers))
    last = Snapshot{port, *takers, std::move(*rows)};
  return listeners;
}

}  // namespace velmora::platform
