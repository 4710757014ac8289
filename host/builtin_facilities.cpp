/*
 * Builds the list of facilities the shell itself offers to pages, along with the helpers that make
 * their commands. A command here is a name and a closure. Those about a window keep a reference to
 * the application state and look the window up by label at each call, through target_window, so
 * they hold no window pointer between calls. The state must therefore outlive the commands.
 * Failures come back as the error side of the reply. Facilities the host lacks are built from the
 * name tables, with handlers that only return an error.
 */
#include "host/builtin_facilities.h"

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/builtin_path.h"
#include "host/command_args.h"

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

// On success the pointer is never null, so callers dereference it unchecked; it belongs to the
// state, not to them. For a caller `main`, no label finds `main`, while the label `help` with no
// such window gives "window `help` not found".
std::expected<NativeWindow*, std::string> target_window(App::State& state, std::string_view command,
                                                        const nlohmann::json& args,
                                                        std::string_view fallback,
                                                        std::string_view noun) {
  auto label = CommandArgs(command, args).optional_string("label");
  // An argument the reader rejects ends the command here; only an absent label falls back to the
  // caller's.
  if (!label.has_value())
    return std::unexpected(label.error());
  const std::string wanted = label->value_or(std::string(fallback));
  NativeWindow* window = state.find(wanted);
  // An unknown label must not fall back to the caller, or the command would act on a window the
  // page did not name.
  if (!window)
    return std::unexpected(fmt::format("{} `{}` not found", noun, wanted));
  return window;
}

// The name is copied into the closure as well as into the command, since each call needs it again
// to read the arguments.
Command window_query(App::State& state, std::string name, WindowQuery query) {
  return Command{name, CommandMode::Sync,
                 [&state, name, query = std::move(query)](
                     const CommandContext& context, const nlohmann::json& args) -> CommandReply {
                   auto window = target_window(state, name, args, context.window_label, "window");
                   if (!window.has_value())
                     return std::unexpected(window.error());
                   // The first dereference opens the expected, the second the pointer inside it;
                   // both hold after the check above.
                   return query(**window, CommandArgs(name, args));
                 }};
}

// Goes through window_query, so the label is handled as in the other window commands. The flag is
// a plain function pointer, captured by value, and its bool becomes JSON true or false.
Command window_flag(App::State& state, std::string name, bool (*flag)(NativeWindow&)) {
  return window_query(state, std::move(name), [flag](NativeWindow& window, const CommandArgs&) {
    return json_text(nlohmann::json(flag(window)));
  });
}

// Unlike window_query, this falls back to the caller's web view label, and the body is not given
// the arguments.
Command webview_command(App::State& state, std::string name,
                        std::function<CommandReply(NativeWindow&)> body) {
  return Command{name, CommandMode::Sync,
                 [&state, name, body = std::move(body)](
                     const CommandContext& context, const nlohmann::json& args) -> CommandReply {
                   auto target =
                       target_window(state, name, args, context.webview_label, "web view");
                   if (!target.has_value())
                     return std::unexpected(target.error());
                   return body(**target);
                 }};
}

Command all_webviews_command(App::State& state) {
  return Command{"get_all_webviews", CommandMode::Sync,
                 [&state](const CommandContext&, const nlohmann::json&) -> CommandReply {
                   // Starts as an explicit array so that no windows gives []; a default value
                   // would be written as null.
                   nlohmann::ordered_json list = nlohmann::ordered_json::array();
                   for (const auto& window : state.windows) {
                     // Each inner pair begins with a string, so the JSON library reads the braces
                     // as an object, and the ordered type keeps `label` first. A window `main`
                     // gives {"label":"main","windowLabel":"main"}.
                     list.push_back(nlohmann::ordered_json{{"label", window->label},
                                                           {"windowLabel", window->label}});
                   }
                   return json_text(list);
                 }};
}

void add_shared_window_commands(App::State& state, std::vector<Command>& commands) {
  commands.push_back(
      Command{"get_all_windows", CommandMode::Sync,
              [&state](const CommandContext&, const nlohmann::json&) -> CommandReply {
                nlohmann::json labels = nlohmann::json::array();
                for (const auto& window : state.windows) labels.push_back(window->label);
                return json_text(labels);
              }});
  // Each name is a string literal, which lives as long as the program, so the handlers can keep
  // the bare pointer.
  for (const char* name : {"activity_name", "scene_identifier"}) {
    commands.push_back(Command{
        name, CommandMode::Sync,
        [name](const CommandContext&, const nlohmann::json&) -> CommandReply {
          return std::unexpected(fmt::format("`{}` is not supported on this platform", name));
        }});
  }
}

// The message is formatted once and copied into each handler, and the names are copied too, so
// neither view has to outlive this call.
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
  // The name given here is both the facility's name and part of the error text: a call to `popup`
  // of `menu` answers "this host has no menu facility".
  facilities.push_back(absent_facility("image", kImageCommands));
  facilities.push_back(absent_facility("menu", kMenuCommands));
  facilities.push_back(absent_facility("tray", kTrayCommands));
  return facilities;
}

}  // namespace velmora::host
