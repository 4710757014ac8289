#include "host/builtin_facilities.h"

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/builtin_path.h"

namespace velmora::host {
namespace {

// The commands pages may know of these facilities; answering each with a
// clear error beats "Command ... not found" for a page written for a host
// that has them.
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenuCommands[] = {"append",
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
                                              "text"};
constexpr std::string_view kTrayCommands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};

}  // namespace

Facility absent_facility(std::string_view name, std::span<const std::string_view> commands) {
  Facility facility{.name = std::string(name), .commands = {}, .init = {}};
  const std::string message = fmt::format("this host has no {} facility", name);
  for (std::string_view command : commands) {
    facility.commands.push_back(
        Command{std::string(command), CommandMode::Sync,
                [message](const CommandContext&, const nlohmann::json&) -> CommandReply {
                  return std::unexpected(message);
                }});
  }
  return facility;
}

std::vector<Facility> builtin_facilities(App::State& state) {
  std::vector<Facility> facilities;
  facilities.push_back(app_facility());
  facilities.push_back(path_facility(state.config));
  facilities.push_back(resources_facility());
  facilities.push_back(webview_facility(state));
  facilities.push_back(window_facility(state));
  facilities.push_back(absent_facility("image", kImageCommands));
  facilities.push_back(absent_facility("menu", kMenuCommands));
  facilities.push_back(absent_facility("tray", kTrayCommands));
  return facilities;
}

}  // namespace velmora::host
