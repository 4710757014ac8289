#pragma once

// The window shell's own facilities ("app", "event", "path", "resources",
// "webview", "window", and "image", "menu", "tray", which this host does not
// have). The builder registers them ahead of the program's facilities.
// Included only by the host's own .cpp files.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.h"
#include "host/command_args.h"
#include "host/facility.h"

namespace velmora::host {

struct NativeWindow;

// Commands read and act on `state` on the UI thread.
[[nodiscard]] std::vector<Facility> builtin_facilities(App::State& state);

// One per facility; the command lists and their arguments are described where
// each is defined. path_facility is in host/builtin_path.h.
[[nodiscard]] Facility app_facility();                       // builtin_app.cpp
[[nodiscard]] Facility resources_facility();                 // builtin_resources.cpp
[[nodiscard]] Facility webview_facility(App::State& state);  // builtin_webview_gtk.cpp
[[nodiscard]] Facility window_facility(App::State& state);   // builtin_window_gtk.cpp

// The window (or web view: they share labels) a window or webview command is
// about: the one named by the optional argument `label`, else `fallback`
// (the caller's). Unknown labels: "{noun} `{label}` not found".
[[nodiscard]] std::expected<NativeWindow*, std::string> target_window(App::State& state,
                                                                      std::string_view command,
                                                                      const nlohmann::json& args,
                                                                      std::string_view fallback,
                                                                      std::string_view noun);

// A window command: `query` gets the target window (the optional `label`
// argument's, else the caller's) and the command's arguments.
using WindowQuery = std::function<CommandReply(NativeWindow&, const CommandArgs&)>;
[[nodiscard]] Command window_query(App::State& state, std::string name, WindowQuery query);
// A window command answering one flag of the window.
[[nodiscard]] Command window_flag(App::State& state, std::string name, bool (*flag)(NativeWindow&));
// A web view command, about the `label` argument's web view or the caller's.
[[nodiscard]] Command webview_command(App::State& state, std::string name,
                                      std::function<CommandReply(NativeWindow&)> body);
// get_all_webviews: [{label, windowLabel}] (each window has one web view,
// under the window's label).
[[nodiscard]] Command all_webviews_command(App::State& state);
// The window commands no window system changes: get_all_windows, and
// activity_name and scene_identifier, which belong to mobile systems.
void add_shared_window_commands(App::State& state, std::vector<Command>& commands);

// A facility this host lacks: every one of `commands` answers
// "this host has no {name} facility".
[[nodiscard]] Facility absent_facility(std::string_view name,
                                       std::span<const std::string_view> commands);

}  // namespace velmora::host
