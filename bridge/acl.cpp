/*
 * Decides whether a page's call may run, and under which grants. decide picks the route: an own
 * command from a local page can skip the table, the channel fetch is content with a grant for any
 * key, and the rest goes to look_up, where a matching deny entry ends the search before the
 * allow-list is read. Both lookups share grant_matches, which joins the origin check to the label
 * globs. Nothing is kept between calls, and matching grants are copied into the Decision.
 */
#include "bridge/acl.h"

#include <algorithm>

#include "host/commands.h"

namespace velmora::bridge {
namespace {

bool context_matches(const GrantContext& context, const CallOrigin& origin) {
  if (origin.kind == OriginKind::Local)
    return context.kind == ContextKind::Local;
  // A remote call without a URL matches no context, as there is nothing to hold the patterns
  // against.
  if (context.kind != ContextKind::Remote || !origin.url)
    return false;
  return std::ranges::any_of(context.url_patterns, [&](const std::string& pattern) {
    return glob_match(pattern, *origin.url);
  });
}

// False for an empty list, so a grant with neither web view nor window patterns matches no caller.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return glob_match(pattern, label); });
}

bool grant_matches(const Grant& grant, const Caller& caller) {
  return context_matches(grant.context, caller.origin) &&
         (any_matches(grant.webview_patterns, caller.webview_label) ||
          any_matches(grant.window_patterns, caller.window_label));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice and never
  // recursive, whatever the pattern.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    // A star is always a wildcard, also where the text holds a '*' itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again: for `a*c` on `abbc` it grows
      // from nothing to `b` to `bb` before `c` fits.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern means the text ended too soon, as with `ab?` on `ab`.
  return p == pattern.size();
}

bool is_own_command(std::string_view key) {
  return !key.starts_with("plugin:");
}

Decision look_up(const GrantTable& table, const Caller& caller) {
  if (auto denied = table.deny.find(caller.key); denied != table.deny.end()) {
    // Only the context counts here, not the labels: a denial holds for every window and web view.
    const bool applies = std::ranges::any_of(denied->second, [&](const Grant& grant) {
      return context_matches(grant.context, caller.origin);
    });
    if (applies)
      return Decision{Outcome::Refused, {}};
  }
  Decision decision{Outcome::Refused, {}};
  if (auto allowed = table.allow.find(caller.key); allowed != table.allow.end()) {
    for (const Grant& grant : allowed->second) {
      if (grant_matches(grant, caller))
        decision.grants.push_back(grant);
    }
  }
  if (!decision.grants.empty())
    decision.outcome = Outcome::Allowed;
  return decision;
}

Decision look_up_any(const GrantTable& table, const Caller& caller) {
  Decision decision{Outcome::Refused, {}};
  for (const auto& [key, grants] : table.allow) {
    for (const Grant& grant : grants) {
      if (grant_matches(grant, caller)) {
        decision.outcome = Outcome::Allowed;
        decision.grants.push_back(grant);
        return decision;
      }
    }
  }
  return decision;
}

Decision decide(const GrantTable& table, const Caller& caller) {
  if (is_own_command(caller.key) && caller.origin.kind == OriginKind::Local &&
      !table.own_command_catalogue)
    return Decision{Outcome::RunsUnchecked, {}};
  if (caller.key == host::kChannelFetchKey)
    return look_up_any(table, caller);
  return look_up(table, caller);
}

}  // namespace velmora::bridge
