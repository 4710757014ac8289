#pragma once

// The program's permission check for the window shell: every page call is
// classified by its origin and decided against the grant table.
//
//   bridge::BridgeGuard guard = bridge::make_bridge_guard();
//   builder.permission_check(guard.check).page_guard(guard.pages);
//
// A call that only the workstation grant admits (a remote page) runs only
// while every TCP listener a connection to 127.0.0.1:3780 or [::1]:3780 can
// reach belongs to this program's OS user: a process of another user on the
// backend's port would otherwise be handed the local commands. And it runs
// only from a document that was loaded while that held (DocumentTrust): the
// other user's listener may have served the page and closed before it calls.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/grant_table.h"
#include "host/commands.h"
#include "host/page_guard.h"
#include "platform/error.h"
#include "platform/listeners.h"

namespace velmora::bridge {

inline constexpr std::uint16_t kBackendPort = 3780;

using ListenerQuery = std::function<Result<std::vector<platform::TcpListener>>(std::uint16_t port)>;

struct ListenerTrust {
  bool trusted = false;
  std::string reason;  // why not, when untrusted
};

// Trusted when the query worked, found at least one listener, and every
// listener is owned by this process's user. Pure.
[[nodiscard]] ListenerTrust assess_listeners(
    const Result<std::vector<platform::TcpListener>>& listeners);

// The two halves of the check, sharing one record of the web views' documents.
struct BridgeGuard {
  // For AppBuilder::permission_check. Thread-safe: the table is read under
  // its own lock, released before the check returns (and so before any
  // handler runs); the listener query runs outside every lock, only for calls
  // that depend on it.
  host::PermissionCheck check;
  // For AppBuilder::page_guard: judges each committed workstation document by
  // the listeners at that moment, and guards the two workstation origins'
  // cached code. The host's cleaner is called, on the thread that runs the
  // check or the commit, whenever the listeners are found untrusted: at a
  // workstation commit every time, at a call once per change of the reason.
  host::PageGuard pages;
};

// A refusal caused by untrusted listeners is logged once per change of the
// reason (WARN, target "app_lib"), never per call; a workstation document
// loaded while untrusted is logged at its commit.
[[nodiscard]] BridgeGuard make_bridge_guard(GrantTable table = program_grant_table(),
                                            ListenerQuery query = &platform::loopback_listeners);

}  // namespace velmora::bridge
