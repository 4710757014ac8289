/*
 * Makes the same kind of one-shot connect probe through Winsock, which must be started before a
 * socket can be created. The probe therefore calls winsock_ready first and gives up with its code
 * if that fails.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/winsock_win32.h"

namespace velmora::platform {

int detail::winsock_ready() {
  // The static runs WSAStartup on the first call only; later calls get the stored result, so a
  // failed start is not retried.
  static const int error = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

Result<void> tcp_connect_probe(const Ipv4SocketAddress& address) {
  if (const int error = detail::winsock_ready(); error != 0) {
    return fail(Error::from_call("WSAStartup", error));
  }
  // Not inheritable: a child started later must not keep the probe open.
  const SOCKET socket_handle =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket_handle == INVALID_SOCKET)
    return fail(Error::from_call("socket", WSAGetLastError()));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(address.port);
  std::memcpy(&target.sin_addr.s_addr, address.octets.data(), address.octets.size());
  const int result =
      connect(socket_handle, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // Read before closesocket, which may replace the thread's last error.
  const int error = result == 0 ? 0 : WSAGetLastError();
  closesocket(socket_handle);
  if (result != 0)
    return fail(Error::from_call("connect", error));
  return {};
}

}  // namespace velmora::platform
