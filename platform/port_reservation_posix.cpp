/*
 * Creates an IPv6 TCP socket, restricts and binds it, then moves it into a PortReservation. Once
 * created, the descriptor has one owner whose destructor closes it, so a later failure, release()
 * or destruction frees the address.
 */
#include "platform/port_reservation.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::platform {

struct PortReservation::Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd); }
  int fd;
};

// These members are defined here because unique_ptr needs the complete Socket type to delete it.
PortReservation::PortReservation() = default;
PortReservation::PortReservation(std::unique_ptr<Socket> socket) : m_socket(std::move(socket)) {}
PortReservation::PortReservation(PortReservation&&) noexcept = default;
PortReservation& PortReservation::operator=(PortReservation&&) noexcept = default;
PortReservation::~PortReservation() = default;

void PortReservation::release() {
  // Afterwards held() is false, and a second call does nothing.
  m_socket.reset();
}

Result<PortReservation> reserve_ipv6_loopback_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return fail(Error::from_call("socket", errno));
  auto owned = std::make_unique<PortReservation::Socket>(fd);
  // Only ::1 itself: a dual-stack socket would also claim ::ffff:127.0.0.1,
  // which is our backend's. SO_REUSEADDR and SO_REUSEPORT stay off: with
  // either, another socket that sets them too could bind beside this one.
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return fail(Error::from_call("setsockopt(IPV6_V6ONLY)", errno));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // Network byte order: 3780 is 0x0EC4, stored as bytes 0E C4.
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(Error::from_call("bind", errno));
  return PortReservation(std::move(owned));
}

bool no_ipv6_loopback(const Error& error) {
  // A port already taken gives EADDRINUSE, so that failure returns false.
  return error.os_code == EAFNOSUPPORT || error.os_code == EADDRNOTAVAIL;
}

}  // namespace velmora::platform
