#pragma once

// Test servers on the program's fixed loopback ports.

#include <httplib.h>
#include <sys/socket.h>

namespace velmora::testing {

// httplib sets only SO_REUSEPORT on its listeners. That lets no bind pass
// the TIME_WAIT connections an earlier server on the port left behind (node
// sets only SO_REUSEADDR), so a fixed port would stay closed to the next
// test for a minute; SO_REUSEADDR lets it through.
inline void allow_rebinding(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
}

}  // namespace velmora::testing
