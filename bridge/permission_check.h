#pragma once

// The program's permission check for the window shell: every page call is
// classified by its origin and decided against the grant table.
//
//   bridge::BridgeGuard guard = bridge::make_bridge_guard(&backend::port_hold);
//   builder.permission_check(guard.check).page_guard(guard.pages);
//   // in setup, once the supervisor has held [::1]:3780: guard.hold_settled();
//
// A call that only the workstation grant admits (a remote page) runs only
// while, for the whole run so far:
//   - [::1]:3780 is held by this program or, provably, by another instance
//     of it of the same user (HoldQuery);
//   - no TCP listener of another user has been seen on port 3780 (on any
//     address a connection to 127.0.0.1 or [::1] can reach);
//   - every workstation document committed found a listener of this user.
// Any sign of another user withdraws the grant for the rest of the run, with
// one ERROR line (target "app_lib"); only a new run gets it back. And a call
// runs only from a document judged trusted at its commit (DocumentTrust):
// the other user's listener may have served the page and closed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/grant_table.h"
#include "host/commands.h"
#include "host/page_guard.h"
#include "platform/error.h"
#include "platform/listeners.h"
#include "platform/port_reservation.h"

namespace velmora::bridge {

inline constexpr std::uint16_t kBackendPort = 3780;

using ListenerQuery = std::function<Result<std::vector<platform::TcpListener>>(std::uint16_t port)>;
// How [::1]:3780 is held (backend::port_hold in the program). Any thread.
using HoldQuery = std::function<platform::HoldReport()>;

struct ListenerTrust {
  bool trusted = false;
  std::string reason;        // why not, when untrusted
  bool other_user = false;   // the reason is a listener of another user
  bool no_listener = false;  // the reason is that none listens
};

// Trusted when the query worked, found at least one listener, and every
// listener is owned by this process's user. Pure.
[[nodiscard]] ListenerTrust assess_listeners(
    const Result<std::vector<platform::TcpListener>>& listeners);

// The ERROR line that withdraws the grant, for what was `seen`. Pure.
[[nodiscard]] std::string withdrawal_line(std::string_view seen);

// The two halves of the check, sharing one record of the web views' documents.
struct BridgeGuard {
  // For AppBuilder::permission_check. Thread-safe: the table is read under
  // its own lock, released before the check returns (and so before any
  // handler runs); the listener and hold queries run outside every lock,
  // only for calls that depend on them.
  host::PermissionCheck check;
  // For AppBuilder::page_guard: judges each committed workstation document
  // (a refused one is not shown), and guards the two workstation origins'
  // cached code. The host's cleaner is called, on the thread that runs the
  // check or the commit, whenever a document may have come from someone
  // else: at a refused workstation commit every time, at a call once per
  // change of the reason.
  host::PageGuard pages;
  // To be called once the supervisor has tried to hold [::1]:3780: a lost
  // hold withdraws the grant then, not at the page's first call.
  std::function<void()> hold_settled;
};

// A refusal that withdraws nothing (the listeners could not be read, none
// listens at a call) is logged once per change of the reason (WARN, target
// "app_lib"), never per call; a second instance of this user logs nothing.
[[nodiscard]] BridgeGuard make_bridge_guard(HoldQuery hold,
                                            GrantTable table = program_grant_table(),
                                            ListenerQuery query = &platform::loopback_listeners);

}  // namespace velmora::bridge
