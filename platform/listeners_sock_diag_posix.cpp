// A port's TCP listeners from the kernel's socket diagnostics (sock_diag
// netlink): a dump filtered to the port, and the look-up of the socket that
// takes a loopback connection to it.

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "platform/listeners_linux.h"

namespace velmora::platform {
namespace {

// Loopback's interface index in every network namespace. A loopback
// connection arrives on it, so a listener bound to that device counts.
constexpr std::uint32_t kLoopbackInterface = 1;
// Large enough for any datagram of a dump (the kernel fills at most 32 KiB).
constexpr std::size_t kReceiveWords = 16384;

Error unavailable(std::string_view what, int code) {
  return Error{fmt::format("TCP socket diagnostics are not available: {}: {}", what,
                           os_error_description(code)),
               EPROTONOSUPPORT};
}

class DiagSocket {
 public:
  // Connected to the kernel: a connected netlink socket takes no message
  // from another process, so no other user can forge an answer.
  static Result<DiagSocket> open() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
      const int code = errno;
      if (code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EACCES || code == EPERM)
        return fail(unavailable("socket", code));
      return fail(Error::from_call("socket", code));
    }
    DiagSocket diag(fd);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0)
      return fail(Error::from_call("connect", errno));
    return diag;
  }
  DiagSocket(DiagSocket&& other) noexcept
      : m_fd(std::exchange(other.m_fd, -1)),
        m_sequence(other.m_sequence),
        m_buffer(std::move(other.m_buffer)) {}
  DiagSocket& operator=(DiagSocket&&) = delete;
  ~DiagSocket() {
    if (m_fd >= 0)
      ::close(m_fd);
  }

  // Sends one request and hands each diagnostics record of its answer to
  // `record`, until the kernel's last message. A negative errno from the
  // kernel comes back as the error's os_code.
  Result<void> ask(nlmsghdr& request, const std::function<void(const inet_diag_msg&)>& record) {
    request.nlmsg_seq = ++m_sequence;
    const bool dump = (request.nlmsg_flags & NLM_F_DUMP) != 0;
    if (::send(m_fd, &request, request.nlmsg_len, 0) < 0)
      return fail(Error::from_call("send", errno));
    for (;;) {
      ssize_t got;
      do {
        got = ::recv(m_fd, m_buffer.data(), m_buffer.size() * 4, MSG_TRUNC);
      } while (got < 0 && errno == EINTR);
      if (got < 0)
        return fail(Error::from_call("recv", errno));
      if (static_cast<std::size_t>(got) > m_buffer.size() * 4)
        return fail("sock_diag: an answer longer than the receive buffer");
      auto remaining = static_cast<int>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(m_buffer.data()); NLMSG_OK(header, remaining);
           header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_seq != m_sequence)
          continue;
        const std::size_t payload = header->nlmsg_len - NLMSG_HDRLEN;
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) {
          int code = 0;
          if (payload >= sizeof code)
            std::memcpy(&code, NLMSG_DATA(header), sizeof code);
          if (code < 0)
            return fail(Error{fmt::format("sock_diag: {}", os_error_description(-code)), -code});
          return {};
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && payload >= sizeof(inet_diag_msg))
          record(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        if (!dump)
          return {};
      }
    }
  }

 private:
  explicit DiagSocket(int fd) : m_fd(fd), m_buffer(kReceiveWords) {}
  int m_fd;
  std::uint32_t m_sequence = 0;
  std::vector<std::uint32_t> m_buffer;  // words, for the headers' alignment
};

inet_diag_req_v2 tcp_request(int family, std::uint16_t port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1U << TCP_LISTEN;
  request.id.idiag_sport = htons(port);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// A dump of one family's listeners, filtered to the port by a bytecode
// program: "source port equals `port`", else past the end (rejected).
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr bytecode_header;
  inet_diag_bc_op bytecode[2];
};
static_assert(offsetof(DumpRequest, bytecode_header) == NLMSG_HDRLEN + sizeof(inet_diag_req_v2));
static_assert(sizeof(DumpRequest) == offsetof(DumpRequest, bytecode) + 2 * sizeof(inet_diag_bc_op));

DumpRequest dump_request(int family, std::uint16_t port) {
  DumpRequest dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.request = tcp_request(family, port);
  dump.bytecode_header.nla_len = sizeof dump.bytecode_header + sizeof dump.bytecode;
  dump.bytecode_header.nla_type = INET_DIAG_REQ_BYTECODE;
  constexpr auto kProgram = static_cast<std::uint16_t>(sizeof dump.bytecode);
  dump.bytecode[0] = {INET_DIAG_BC_S_EQ, kProgram, kProgram + 4};
  // The compared port, in host order, travels in the next operation's `no`.
  dump.bytecode[1] = {0, 0, port};
  return dump;
}

std::span<const std::uint8_t> local_address(const inet_diag_msg& record) {
  return {reinterpret_cast<const std::uint8_t*>(record.id.idiag_src),
          record.idiag_family == AF_INET ? 4U : 16U};
}

}  // namespace

Result<std::vector<ListenerRow>> sock_diag_listeners(std::uint16_t port) {
  auto diag = DiagSocket::open();
  if (!diag.has_value())
    return fail(diag.error());
  std::vector<ListenerRow> rows;
  const auto add = [&rows, port](const inet_diag_msg& record) {
    if (record.idiag_state != TCP_LISTEN || ntohs(record.id.idiag_sport) != port)
      return;
    if (auto address = reachable_address(local_address(record)))
      rows.push_back(ListenerRow{std::move(*address), port, record.idiag_uid});
  };
  for (const int family : {AF_INET, AF_INET6}) {
    DumpRequest dump = dump_request(family, port);
    auto done = diag->ask(dump.header, add);
    if (done.has_value())
      continue;
    const int code = done.error().os_code;
    // Without IPv6 the kernel has no handler for it, and no IPv6 listener.
    if (family == AF_INET6 && code == ENOENT)
      continue;
    // No TCP diagnostics in this kernel (module missing or refused).
    if (code == ENOENT || code == EOPNOTSUPP || code == EPROTONOSUPPORT)
      return fail(unavailable("dump", code));
    return fail(done.error());
  }
  return rows;
}

Result<LoopbackTakers> sock_diag_loopback_takers(std::uint16_t port) {
  auto diag = DiagSocket::open();
  if (!diag.has_value())
    return fail(diag.error());
  struct LookUp {
    nlmsghdr header;
    inet_diag_req_v2 request;
  };
  LoopbackTakers takers;
  for (const int family : {AF_INET, AF_INET6}) {
    LookUp look_up{};
    look_up.header.nlmsg_len = sizeof look_up;
    look_up.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    look_up.header.nlmsg_flags = NLM_F_REQUEST;
    look_up.request = tcp_request(family, port);
    // A connection from the loopback address's port 0, which no connected
    // socket has, so the kernel's look-up ends at the listeners.
    const std::size_t words = family == AF_INET ? 1 : 4;
    const std::uint32_t loopback = family == AF_INET ? htonl(INADDR_LOOPBACK) : htonl(1);
    look_up.request.id.idiag_src[words - 1] = loopback;
    look_up.request.id.idiag_dst[words - 1] = loopback;
    look_up.request.id.idiag_if = kLoopbackInterface;
    std::optional<std::uint64_t>& taker = family == AF_INET ? takers.ipv4 : takers.ipv6;
    auto done = diag->ask(look_up.header, [&taker](const inet_diag_msg& record) {
      taker = record.id.idiag_cookie[0] | std::uint64_t{record.id.idiag_cookie[1]} << 32;
    });
    // ENOENT: nothing takes such a connection (or this kernel has no IPv6).
    if (!done.has_value() && done.error().os_code != ENOENT)
      return fail(done.error());
  }
  return takers;
}

}  // namespace velmora::platform
