#include "bridge/permission_check.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bridge/acl.h"
#include "bridge/origin.h"
#include "logging/log.h"

namespace velmora::bridge {
namespace {

constexpr std::string_view kLogTarget = "app_lib";

std::string endpoint(const platform::TcpListener& listener) {
  if (listener.address.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", listener.address, listener.port);
  return fmt::format("{}:{}", listener.address, listener.port);
}

struct SharedState {
  std::mutex table_mutex;
  GrantTable table;
  ListenerQuery query;

  std::mutex trust_mutex;
  // The reason last logged while untrusted; none while trusted or not yet known.
  std::optional<std::string> logged_reason;

  // Logs only when the reason for distrust differs from the one last logged,
  // so a page retrying a refused call does not flood the log.
  bool trust_listeners() {
    const ListenerTrust trust = assess_listeners(query(kBackendPort));
    std::lock_guard lock(trust_mutex);
    if (trust.trusted) {
      logged_reason.reset();
      return true;
    }
    if (logged_reason != trust.reason) {
      VLOG_WARN(kLogTarget, "Refusing the workstation page's commands: {}", trust.reason);
      logged_reason = trust.reason;
    }
    return false;
  }
};

}  // namespace

ListenerTrust assess_listeners(const Result<std::vector<platform::TcpListener>>& listeners) {
  if (!listeners.has_value())
    return {false, fmt::format("the listeners on port {} could not be read: {}", kBackendPort,
                               listeners.error().message)};
  if (listeners->empty())
    return {false, fmt::format("no listener on port {} was found", kBackendPort)};
  const auto foreign = std::ranges::find_if(
      *listeners, [](const platform::TcpListener& l) { return !l.owned_by_current_user; });
  if (foreign != listeners->end())
    return {false, fmt::format("the listener on {} belongs to another user ({})",
                               endpoint(*foreign), foreign->owner)};
  return {true, {}};
}

host::PermissionCheck make_permission_check(GrantTable table, ListenerQuery query) {
  auto state = std::make_shared<SharedState>();
  state->table = std::move(table);
  state->query = std::move(query);
  return [state](const host::Invocation& call) {
    const CallOrigin origin = classify_origin(call.origin);
    Decision decision;
    {
      std::lock_guard lock(state->table_mutex);
      decision =
          decide(state->table, Caller{call.key, call.window_label, call.webview_label, origin});
    }
    switch (decision.outcome) {
      case Outcome::RunsUnchecked:
        return host::Permission::Granted;
      case Outcome::Refused:
        return host::Permission::Refused;
      case Outcome::Allowed:
        break;
    }
    // A remote origin only matches remote grants, and the workstation grant is
    // the only one: this call reaches the backend's page's commands.
    if (origin.kind == OriginKind::Remote && !state->trust_listeners())
      return host::Permission::Refused;
    return host::Permission::Granted;
  };
}

}  // namespace velmora::bridge
