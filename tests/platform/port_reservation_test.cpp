#include "platform/port_reservation.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/wine.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace velmora::platform {
namespace {

// A loopback port nothing uses right now.
std::uint16_t free_port() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  return static_cast<std::uint16_t>(port > 0 ? port : 0);
}

// Whether an HTTP server can bind `host`:`port`. httplib asks for address
// reuse (SO_REUSEADDR and SO_REUSEPORT on POSIX, SO_EXCLUSIVEADDRUSE on
// Windows), as a program trying to share the port would.
bool server_can_bind(const char* host, std::uint16_t port) {
  httplib::Server server;
  return server.bind_to_port(host, port);
}

TEST(PortReservation, HoldsIpv6LoopbackAgainstEveryOtherBindUntilReleased) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  auto held = reserve_ipv6_loopback_port(port);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_TRUE(held->held());

  // ::1 itself and the IPv6 wildcard (dual stack by default) are taken; the
  // IPv4 loopback address stays free for the backend.
  EXPECT_FALSE(server_can_bind("::1", port));
  EXPECT_FALSE(server_can_bind("::", port));
  // Under Wine an exclusive bind of 127.0.0.1 (httplib asks for one there)
  // is refused while the IPv6 address of the port is held; Windows keeps the
  // two addresses apart.
  if (!test_env::runs_under_wine()) {
    EXPECT_TRUE(server_can_bind("127.0.0.1", port));
  }
  // Nobody accepts on the held address: a client is refused, not served.
  httplib::Client client("::1", port);
  client.set_connection_timeout(2);
  EXPECT_FALSE(client.Get("/"));

  // A second reservation is refused with the bind's OS error.
  auto again = reserve_ipv6_loopback_port(port);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("bind"), std::string::npos) << again.error().message;
  EXPECT_NE(again.error().os_code, 0);

  // Moving keeps the hold; releasing frees the address.
  PortReservation moved = std::move(*held);
  EXPECT_FALSE(server_can_bind("::1", port));
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(server_can_bind("::1", port));
}

TEST(PortReservation, FailsWhileAListenerHoldsTheAddress) {
  httplib::Server listener;
  const int port = listener.bind_to_any_port("::1");
  ASSERT_GT(port, 0);
  auto held = reserve_ipv6_loopback_port(static_cast<std::uint16_t>(port));
  EXPECT_FALSE(held.has_value());
}

#ifndef _WIN32
// What the reservation is for: a program of another user cannot listen on the
// held address, whatever socket options it asks for.
TEST(PortReservation, AnotherUserCannotListenOnTheHeldAddress) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "starting a process as user nobody needs root";
  const std::uint16_t port = free_port();
  auto held = reserve_ipv6_loopback_port(port);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  const std::string script =
      "const s=require('net').createServer();"
      "s.on('error',()=>process.exit(3));"
      "s.listen({host:'::1',port:" +
      std::to_string(port) + ",exclusive:false},()=>process.exit(0))";
  const std::string command =
      "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups node -e \"" + script + "\"";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the other user's listener came up";
}
#endif

}  // namespace
}  // namespace velmora::platform
