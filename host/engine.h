#pragma once

// The window system and web engine as app.cpp uses them: one implementation
// per host (engine_gtk.cpp, engine_win32.cpp). Everything here runs on the UI
// thread. Included only by the host's own .cpp files.

#include <functional>
#include <string>
#include <string_view>

#include "host/app_state.h"

namespace velmora::host {

// Before the facilities are initialised: connects to the window system and
// makes this thread the UI thread. Fails when there is no display to use.
[[nodiscard]] Result<void> open_display(const AppConfig& config);

// Runs the event loop: `on_ready` runs once as its first event; returns when
// quit_loop has been called.
void run_loop(App::State& state, void (*on_ready)(App::State&));
// Ends run_loop once the current event has been handled.
void quit_loop(App::State& state);

// Destroys the window without raising any window event or exit request.
void destroy_quietly(NativeWindow& window);
// Destroys the window as if its close had been allowed: its Destroyed event
// follows, and the exit request when it was the last.
void destroy_window(NativeWindow& window);
void set_window_shown(NativeWindow& window, bool shown);

// Runs `script` in the web view's top frame; `done` receives the result as
// JSON text, or the script's error.
void evaluate_in_page(NativeWindow& window, std::string script,
                      std::function<void(Result<std::string>)> done);
void load_url(NativeWindow& window, std::string_view url);
// The web view's current URL, or empty.
[[nodiscard]] std::string page_url(const NativeWindow& window);

}  // namespace velmora::host
