#pragma once

// Holds a loopback TCP address so that no other program, of any user, can
// listen there: the socket is bound (IPv6 only, no address sharing) and never
// listens or accepts, so a connection to it is refused at once.
//
//   auto held = platform::reserve_ipv6_loopback_port(3780);  // [::1]:3780
//
// Used to keep the backend's port under `localhost` ours while our backend
// runs on 127.0.0.1: the name also leads to ::1, which the engine tries first.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace velmora::platform {

// Owns the bound socket; closing (destroying) it frees the address. Move-only.
class PortReservation {
 public:
  PortReservation();
  PortReservation(PortReservation&&) noexcept;
  PortReservation& operator=(PortReservation&&) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  [[nodiscard]] bool held() const { return m_socket != nullptr; }
  void release();

  struct Socket;  // the platform's socket, opaque here

 private:
  friend Result<PortReservation> reserve_ipv6_loopback_port(std::uint16_t port);
  explicit PortReservation(std::unique_ptr<Socket> socket);
  std::unique_ptr<Socket> m_socket;
};

// Binds [::1]:`port` without listening. Fails with the bind's OS error when
// anything else (a listener, a bound socket, a wildcard address) holds it,
// and with the socket's when the system has no IPv6. The socket is not
// inherited by child processes. Any thread; does not block.
[[nodiscard]] Result<PortReservation> reserve_ipv6_loopback_port(std::uint16_t port);

// Whether reserve_ipv6_loopback_port failed because the system has no IPv6
// loopback at all (no IPv6, or ::1 not configured): then no program can
// listen there either, and there is nothing to hold.
[[nodiscard]] bool no_ipv6_loopback(const Error& error);

// How the backend's other loopback address stands for this run, as the
// supervisor holds it and the permission check reads it.
enum class HoldState {
  Unsettled,      // not tried yet
  Ours,           // held by this run (or there is no such address)
  OtherInstance,  // held by another instance of this user, which says so by its lock
  Lost,           // neither: someone else may be there
};
struct HoldReport {
  HoldState state = HoldState::Unsettled;
  std::string seen;  // what was found, when Lost
};

}  // namespace velmora::platform
