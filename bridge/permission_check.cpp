#include "bridge/permission_check.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bridge/acl.h"
#include "bridge/document_trust.h"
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
  DocumentTrust documents;
  // Set once while the application is built, before any call or commit.
  std::function<void()> clear_guarded_data;

  void clear() {
    if (clear_guarded_data)
      clear_guarded_data();
  }

  // Asks the listeners. Logs only when the reason for distrust differs from
  // the one last logged, so a page retrying a refused call does not flood
  // the log; `changed` tells the caller so.
  struct Answer {
    ListenerTrust trust;
    bool changed = false;
  };
  Answer trust_listeners() {
    Answer answer{assess_listeners(query(kBackendPort))};
    std::lock_guard lock(trust_mutex);
    if (answer.trust.trusted) {
      logged_reason.reset();
      return answer;
    }
    answer.changed = logged_reason != answer.trust.reason;
    if (answer.changed) {
      VLOG_WARN(kLogTarget, "Refusing the workstation page's commands: {}", answer.trust.reason);
      logged_reason = answer.trust.reason;
    }
    return answer;
  }

  bool admit_workstation_call(const host::Invocation& call) {
    if (const Answer answer = trust_listeners(); !answer.trust.trusted) {
      {
        std::lock_guard lock(trust_mutex);
        documents.distrust(call.webview_label);
      }
      // Once per change, not per call: the engine is not to be flooded.
      if (answer.changed)
        clear();
      return false;
    }
    std::lock_guard lock(trust_mutex);
    return documents.admits(call.webview_label, call.origin);
  }

  void document_committed(const host::DocumentCommit& commit) {
    const std::string origin = origin_of_url(commit.url);
    if (!is_workstation_origin(origin)) {
      std::lock_guard lock(trust_mutex);
      documents.committed(commit.webview_label, origin, false);
      return;
    }
    const ListenerTrust trust = trust_listeners().trust;
    {
      std::lock_guard lock(trust_mutex);
      documents.committed(commit.webview_label, origin, trust.trusted);
    }
    if (trust.trusted)
      return;
    VLOG_WARN(kLogTarget,
              "The workstation page {} in web view `{}` was loaded while {}: its commands stay "
              "refused until it is loaded again",
              commit.url, commit.webview_label, trust.reason);
    // Whatever that listener served may now sit in the cache or a service
    // worker; a later load must not find it.
    clear();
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

BridgeGuard make_bridge_guard(GrantTable table, ListenerQuery query) {
  auto state = std::make_shared<SharedState>();
  state->table = std::move(table);
  state->query = std::move(query);

  BridgeGuard guard;
  guard.check = [state](const host::Invocation& call) {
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
    if (origin.kind == OriginKind::Remote && !state->admit_workstation_call(call))
      return host::Permission::Refused;
    return host::Permission::Granted;
  };
  for (std::string_view pattern : kWorkstationUrlPatterns)
    guard.pages.page_origins.emplace_back(pattern.substr(0, pattern.find("/*")));
  guard.pages.document_committed = [state](const host::DocumentCommit& commit) {
    state->document_committed(commit);
  };
  guard.pages.connect_cleaner = [state](std::function<void()> clear) {
    state->clear_guarded_data = std::move(clear);
  };
  return guard;
}

}  // namespace velmora::bridge
