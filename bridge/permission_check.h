#pragma once

// The program's permission check for the window shell: every page call is
// classified by its origin and decided against the grant table.
//
//   builder.permission_check(bridge::make_permission_check());
//
// A call that only the workstation grant admits (a remote page) runs only
// while every TCP listener a connection to 127.0.0.1:3780 or [::1]:3780 can
// reach belongs to this program's OS user: a process of another user on the
// backend's port would otherwise be handed the local commands.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/grant_table.h"
#include "host/commands.h"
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

// The check to hand to AppBuilder::permission_check. Thread-safe: the table
// is read under its own lock, released before the check returns (and so
// before any handler runs); `query` runs outside that lock, only for calls
// that depend on it. A refusal caused by untrusted listeners is logged once
// per change of that state (WARN, target "app_lib"), never per call.
[[nodiscard]] host::PermissionCheck make_permission_check(
    GrantTable table = program_grant_table(), ListenerQuery query = &platform::loopback_listeners);

}  // namespace velmora::bridge
