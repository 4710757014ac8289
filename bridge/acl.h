#pragma once

// The decision on one page call against a grant table. Pure: the caller holds
// whatever lock guards the table. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "bridge/grant_table.h"
#include "bridge/origin.h"

namespace velmora::bridge {

struct Caller {
  std::string_view key;  // as the page sent it
  std::string_view window_label;
  std::string_view webview_label;
  CallOrigin origin;
};

enum class Outcome {
  // Own command from a local page: never looked up.
  RunsUnchecked,
  // Looked up; `grants` holds the matching ones.
  Allowed,
  Refused,
};

struct Decision {
  Outcome outcome = Outcome::Refused;
  std::vector<Grant> grants;
};

// Whole-text glob: `*` any run of characters (none included), `?` exactly
// one; every other character stands for itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// A key without the "plugin:" prefix names one of the program's own commands.
[[nodiscard]] bool is_own_command(std::string_view key);

// Deny-list first, then the allow-list; a grant matches when its context
// matches the origin (local only local; remote only a remote context with a
// URL pattern matching the calling URL) and some web view pattern matches the
// web view label or some window pattern the window label.
[[nodiscard]] Decision look_up(const GrantTable& table, const Caller& caller);

// Whether the caller holds any grant at all, for any key (the first found):
// what the channel fetch needs, since a channel only ever carries the
// messages of a command the caller was allowed to call.
[[nodiscard]] Decision look_up_any(const GrantTable& table, const Caller& caller);

// The whole decision: unchecked own commands from local pages (while the
// table has no own-command catalogue), look_up_any for the channel fetch,
// else look_up.
[[nodiscard]] Decision decide(const GrantTable& table, const Caller& caller);

}  // namespace velmora::bridge
