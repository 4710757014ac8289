/*
 * Starts Winsock, creates a socket, sets its options, binds it to ::1 and moves it into a
 * PortReservation. Both options must be set before bind, since they govern how the address is
 * claimed. One owner holds the handle throughout, so an early return or release() closes it.
 */
#include "platform/port_reservation.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/winsock_win32.h"

namespace velmora::platform {

struct PortReservation::Socket {
  explicit Socket(SOCKET handle) : socket(handle) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { closesocket(socket); }
  SOCKET socket;
};

PortReservation::PortReservation() = default;
PortReservation::PortReservation(std::unique_ptr<Socket> socket) : m_socket(std::move(socket)) {}
PortReservation::PortReservation(PortReservation&&) noexcept = default;
// Assigning over a held reservation closes its old socket; the source ends up empty.
PortReservation& PortReservation::operator=(PortReservation&&) noexcept = default;
PortReservation::~PortReservation() = default;

void PortReservation::release() {
  m_socket.reset();
}

Result<PortReservation> reserve_ipv6_loopback_port(std::uint16_t port) {
  // The error comes from the return value, not WSAGetLastError, and socket creation must wait
  // until Winsock is ready.
  if (const int error = detail::winsock_ready(); error != 0)
    return fail(Error::from_call("WSAStartup", error));
  // Setting no-inherit at creation leaves no gap in which a child started by another thread could
  // copy the handle and keep the port bound.
  const SOCKET handle =
      WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET)
    return fail(Error::from_call("socket", WSAGetLastError()));
  // Ownership starts before the next call that can fail, so each error return below closes the
  // handle.
  auto owned = std::make_unique<PortReservation::Socket>(handle);
  // IPv6 only (the default here, said anyway), and exclusive: no other
  // socket, even one asking to reuse the address, may bind the port beside it.
  const DWORD on = 1;
  if (setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return fail(Error::from_call("setsockopt(IPV6_V6ONLY)", WSAGetLastError()));
  const BOOL exclusive = TRUE;
  if (setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0)
    return fail(Error::from_call("setsockopt(SO_EXCLUSIVEADDRUSE)", WSAGetLastError()));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(Error::from_call("bind", WSAGetLastError()));
  return PortReservation(std::move(owned));
}

bool no_ipv6_loopback(const Error& error) {
  // Winsock has its own error numbers, so the plain errno constants would not match;
  // WSAEADDRINUSE, a taken port, returns false.
  return error.os_code == WSAEAFNOSUPPORT || error.os_code == WSAEADDRNOTAVAIL;
}

}  // namespace velmora::platform
