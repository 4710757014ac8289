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
  HoldQuery hold;

  std::mutex trust_mutex;
  // The reason last logged while untrusted for a reason that withdraws
  // nothing; none while trusted or not yet known.
  std::optional<std::string> logged_reason;
  // Set at the first sign of another user, for the rest of the run.
  bool withdrawn = false;
  DocumentTrust documents;
  // Set once while the application is built, before any call or commit.
  std::function<void()> clear_guarded_data;

  void clear() {
    if (clear_guarded_data)
      clear_guarded_data();
  }

  // True the first time: the line is written then, and only then.
  bool withdraw(const std::string& seen) {
    {
      std::lock_guard lock(trust_mutex);
      if (std::exchange(withdrawn, true))
        return false;
    }
    VLOG_ERROR(kLogTarget, "{}", withdrawal_line(seen));
    return true;
  }

  enum class Moment { Call, Commit };
  struct Judgement {
    bool trusted = false;
    bool other_user = false;
    // The first sign of another user, or a new reason for distrust: what the
    // page was served may be in the engine's caches.
    bool changed = false;
  };

  // A refusal that withdraws nothing is logged when its reason differs from
  // the one last logged, so a page retrying a refused call does not flood
  // the log.
  Judgement unverified(const std::string& reason) {
    std::lock_guard lock(trust_mutex);
    const bool changed = logged_reason != reason;
    if (changed) {
      VLOG_WARN(kLogTarget, "Refusing the workstation page's commands: {}", reason);
      logged_reason = reason;
    }
    return Judgement{false, false, changed};
  }

  Judgement judge(Moment moment) {
    {
      std::lock_guard lock(trust_mutex);
      if (withdrawn)
        return Judgement{false, true, false};
    }
    const platform::HoldReport held = hold ? hold() : platform::HoldReport{};
    switch (held.state) {
      case platform::HoldState::Lost:
        return Judgement{false, true, withdraw(held.seen)};
      case platform::HoldState::Unsettled:
        return unverified(fmt::format("[::1]:{} has not been held yet", kBackendPort));
      case platform::HoldState::Ours:
      case platform::HoldState::OtherInstance:
        break;
    }
    const ListenerTrust trust = assess_listeners(query(kBackendPort));
    if (trust.trusted) {
      std::lock_guard lock(trust_mutex);
      logged_reason.reset();
      return Judgement{true, false, false};
    }
    if (trust.other_user)
      return Judgement{false, true, withdraw(trust.reason)};
    // A workstation document with no listener of ours behind it came over a
    // connection someone else accepted and kept after closing their listener.
    if (moment == Moment::Commit && trust.no_listener)
      return Judgement{false, true,
                       withdraw(fmt::format("a workstation page was loaded while no listener of "
                                            "this user was on port {}",
                                            kBackendPort))};
    return unverified(trust.reason);
  }

  bool admit_workstation_call(const host::Invocation& call) {
    if (const Judgement judged = judge(Moment::Call); !judged.trusted) {
      {
        std::lock_guard lock(trust_mutex);
        documents.distrust(call.webview_label);
      }
      // Once per change, not per call: the engine is not to be flooded.
      if (judged.changed)
        clear();
      return false;
    }
    std::lock_guard lock(trust_mutex);
    return documents.admits(call.webview_label, call.origin);
  }

  host::CommitVerdict document_committed(const host::DocumentCommit& commit) {
    const std::string origin = origin_of_url(commit.url);
    const bool workstation = is_workstation_origin(origin);
    const Judgement judged = workstation ? judge(Moment::Commit) : Judgement{};
    bool untrusted_gone = false;
    {
      std::lock_guard lock(trust_mutex);
      untrusted_gone = documents.committed(commit.webview_label, origin, judged.trusted);
    }
    // What an untrusted document fetched may have reached the cache after
    // the clearing its commit asked for; once it is gone, clear again.
    if (!workstation || judged.trusted) {
      if (untrusted_gone)
        clear();
      return host::CommitVerdict::Show;
    }
    // Whatever that listener served may now sit in the cache or a service
    // worker; a later load must not find it.
    clear();
    return judged.other_user ? host::CommitVerdict::RefusedOtherUser
                             : host::CommitVerdict::RefusedUnverified;
  }
};

}  // namespace

ListenerTrust assess_listeners(const Result<std::vector<platform::TcpListener>>& listeners) {
  ListenerTrust trust;
  if (!listeners.has_value()) {
    trust.reason = fmt::format("the listeners on port {} could not be read: {}", kBackendPort,
                               listeners.error().message);
  } else if (listeners->empty()) {
    trust.reason = fmt::format("no listener on port {} was found", kBackendPort);
    trust.no_listener = true;
  } else if (const auto foreign = std::ranges::find_if(
                 *listeners,
                 [](const platform::TcpListener& l) { return !l.owned_by_current_user; });
             foreign != listeners->end()) {
    trust.reason = fmt::format("the listener on {} belongs to another user ({})",
                               endpoint(*foreign), foreign->owner);
    trust.other_user = true;
  } else {
    trust.trusted = true;
  }
  return trust;
}

std::string withdrawal_line(std::string_view seen) {
  return fmt::format(
      "Withdrawing the workstation page's commands for the rest of this run: {}, so another "
      "user's program may be answering at localhost:{}. Restart Velmora once port {} is yours "
      "again to get them back.",
      seen, kBackendPort, kBackendPort);
}

BridgeGuard make_bridge_guard(HoldQuery hold, GrantTable table, ListenerQuery query) {
  auto state = std::make_shared<SharedState>();
  state->table = std::move(table);
  state->query = std::move(query);
  state->hold = std::move(hold);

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
    return state->document_committed(commit);
  };
  guard.pages.connect_cleaner = [state](std::function<void()> clear) {
    state->clear_guarded_data = std::move(clear);
  };
  guard.hold_settled = [state] {
    if (!state->hold)
      return;
    if (const platform::HoldReport held = state->hold(); held.state == platform::HoldState::Lost)
      state->withdraw(held.seen);
  };
  return guard;
}

}  // namespace velmora::bridge
