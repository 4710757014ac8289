/*
 * Builds the page's event script and runs the shared steps for a close request, a replaced page
 * and a destroyed window, whose record the state owns.
 */
#include "host/window_events.h"

#include "host/asset_origin.h"
#include "host/bridge.h"

namespace velmora::host {

std::string page_event_script(std::string_view name, const nlohmann::json& detail) {
  // Both arguments are dumped as JSON, so a quote in the name arrives escaped; invalid UTF-8 in
  // the detail is replaced instead of throwing.
  return "window.dispatchEvent(new CustomEvent(" + nlohmann::json(std::string(name)).dump() +
         ", {detail: " + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}));";
}

bool report_close_request(NativeWindow& window) {
  dispatch_page_event(window, kCloseRequestedEventName, {{"window", window.label}});
  // The listeners may end the run or close windows; read the hold first.
  const bool held = window.close_held;
  window.state->emit_window_event(WindowEventKind::CloseRequested, window.label);
  return !held;
}

void page_replaced(NativeWindow& window) {
  window.channels->close_all();
  forget_page_listeners(*window.state, window.label);
}

void window_destroyed(NativeWindow* window) {
  App::State& state = *window->state;
  // Copied because the erase below frees the window, while the Destroyed event still needs its
  // label.
  const std::string label = window->label;
  window->handles->clear();
  window->channels->close_all();
  forget_page_listeners(state, label);
  std::erase_if(state.windows, [window](const auto& owned) { return owned.get() == window; });
  state.emit_window_event(WindowEventKind::Destroyed, label);
  if (state.windows.empty() && state.running)
    state.exit_request(std::nullopt, false);
}

}  // namespace velmora::host
