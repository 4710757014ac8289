#pragma once

// What every host does with a window's events, whatever its window system:
// the close request's order, the clean-up of a window that is gone, and the
// page's DOM events. Included only by the host's own .cpp files; UI thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app_state.h"

namespace velmora::host {

// The script that dispatches a DOM CustomEvent named `name` on the page's
// window with `detail`, serialised as JSON so no value can become script.
[[nodiscard]] std::string page_event_script(std::string_view name, const nlohmann::json& detail);

// The user asked to close the window: the page hears of it, then the
// window-event listeners. True when the window should now close (the page
// does not hold it). The listeners may have ended the run or closed windows,
// so the caller looks the window up again before touching it.
[[nodiscard]] bool report_close_request(NativeWindow& window);

// A new document replaced the page: its channels and listeners go with it.
void page_replaced(NativeWindow& window);

// The window is gone: its handles, channels and listeners are dropped, it
// leaves the state (and is freed), listeners hear Destroyed, and the run
// ends when it was the last window.
void window_destroyed(NativeWindow* window);

}  // namespace velmora::host
