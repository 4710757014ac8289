/*
 * Tests whether an IPv4 address accepts a TCP connection, returning success or the errno of the
 * call that failed.
 */
#include "platform/net.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velmora::platform {

Result<void> tcp_connect_probe(const Ipv4SocketAddress& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(Error::from_call("socket", errno));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(address.port);
  // The octets already stand in network order, so they are copied unchanged; only the port needs
  // htons.
  std::memcpy(&target.sin_addr.s_addr, address.octets.data(), address.octets.size());
  // One attempt only: an interrupted connect counts as a failed probe.
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // close may overwrite errno, so connect's code is taken first.
  const int saved = errno;
  close(fd);
  if (result != 0)
    return fail(Error::from_call("connect", saved));
  return {};
}

}  // namespace velmora::platform
