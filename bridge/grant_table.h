#pragma once

// The compiled-in grant table: which command key a page may call from which
// context, window and web view. Built once at start-up and never changed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::bridge {

inline constexpr std::string_view kMainWindowLabel = "main";

// URL patterns of the workstation page, served by the local backend; matched
// against the calling origin followed by "/".
inline constexpr std::string_view kWorkstationUrlPatterns[] = {
    "http://localhost:3780/*",
    "http://127.0.0.1:3780/*",
};

enum class ContextKind { Local, Remote };

struct GrantContext {
  ContextKind kind = ContextKind::Local;
  // Remote only: glob patterns over the calling URL; any one may match.
  std::vector<std::string> url_patterns;
};

struct Grant {
  GrantContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope;  // key into GrantTable::command_scopes
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

struct GrantTable {
  GrantMap allow;
  GrantMap deny;
  std::map<std::string, nlohmann::json, std::less<>> command_scopes;
  std::map<std::string, nlohmann::json, std::less<>> global_scopes;
  // True would mean the program declares grants for its own (bare-named)
  // commands, so they would be looked up even from local pages.
  bool own_command_catalogue = false;
};

// The default permission sets of the shell's built-in facilities and of the
// update and process facilities, for window `main` from local pages only:
// 98 keys, one grant each. The log facility's command is not among them.
[[nodiscard]] GrantTable local_grant_table();

// Adds one remote grant for window `main` and the workstation page's URL
// patterns to the commands that page uses: the program's three own commands
// (keyed by bare name), the update and process commands, closing a resource
// and the event commands.
void add_workstation_grant(GrantTable& table);

// The table the program runs with: local_grant_table() plus the workstation
// grant.
[[nodiscard]] GrantTable program_grant_table();

}  // namespace velmora::bridge
