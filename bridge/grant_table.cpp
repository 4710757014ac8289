/*
 * Turns two compiled-in command lists into the map the permission decision looks keys up in. The
 * local pass gives each of its keys a single grant; the workstation pass then appends a remote
 * grant, sharing keys such as those of the event commands and creating the bare-named ones. The
 * order matters: the local pass assigns, so run second it would wipe the remote grants from the
 * shared keys.
 */
#include "bridge/grant_table.h"

#include <initializer_list>

#include "host/commands.h"

namespace velmora::bridge {
namespace {

// Owns nothing: the names view string literals, and each list's backing array lives only as long
// as the entry initialised with it. Keep entries in the static tables below; a copy of an entry
// must not outlive its source.
struct FacilityCommands {
  std::string_view facility;
  std::initializer_list<std::string_view> commands;
};

// What the default sets of the facilities give to window `main`.
const FacilityCommands kLocalGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// What the workstation page needs: its own commands, updating, exiting and
// restarting, releasing what it holds, and events. Nothing else, so neither
// the page log nor any window or web view command.
const FacilityCommands kWorkstationGrants[] = {
    {"", {"open_in_browser", "read_local_dicom_file", "get_system_specs"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
};

// An empty facility marks one of the program's own commands, whose key is the name alone:
// "open_in_browser" stays as it is.
std::string key_of(std::string_view facility, std::string_view command) {
  return facility.empty() ? std::string(command) : host::facility_command_key(facility, command);
}

}  // namespace

GrantTable local_grant_table() {
  // The local context carries no URL patterns, since those apply to remote callers only; the last
  // two fields leave the web view patterns empty and the scope unset.
  const Grant grant{GrantContext{ContextKind::Local, {}}, {std::string(kMainWindowLabel)}, {}, {}};
  GrantTable table;
  for (const auto& entry : kLocalGrants) {
    // Assignment, not push_back, so a command listed twice would still end up with one grant.
    for (auto command : entry.commands) table.allow[key_of(entry.facility, command)] = {grant};
  }
  return table;
}

void add_workstation_grant(GrantTable& table) {
  GrantContext context{ContextKind::Remote, {}};
  // Both addresses go into one grant, where either may match, so each command gains one entry and
  // not two.
  for (auto pattern : kWorkstationUrlPatterns) context.url_patterns.emplace_back(pattern);
  const Grant grant{std::move(context), {std::string(kMainWindowLabel)}, {}, {}};
  for (const auto& entry : kWorkstationGrants) {
    // Appending keeps the local grant beside the remote one: the key for "emit" ends with two
    // grants, the key "open_in_browser" with one. A second call on the same table would append
    // duplicates.
    for (auto command : entry.commands)
      table.allow[key_of(entry.facility, command)].push_back(grant);
  }
}

GrantTable program_grant_table() {
  GrantTable table = local_grant_table();
  add_workstation_grant(table);
  return table;
}

}  // namespace velmora::bridge
