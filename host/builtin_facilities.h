#pragma once

// The window shell's own facilities ("app", "event", "path", "resources",
// "webview", "window", and "image", "menu", "tray", which this host does not
// have). The builder registers them ahead of the program's facilities.
// Included only by the host's own .cpp files.

#include <vector>

#include "host/app.h"
#include "host/facility.h"

namespace velmora::host {

// Commands read and act on `state` on the UI thread.
[[nodiscard]] std::vector<Facility> builtin_facilities(App::State& state);

}  // namespace velmora::host
