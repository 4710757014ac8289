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

// A facility this host lacks: every one of `commands` answers
// "this host has no {name} facility".
[[nodiscard]] Facility absent_facility(std::string_view name,
                                       std::span<const std::string_view> commands);

}  // namespace velmora::host
