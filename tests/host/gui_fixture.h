#pragma once

// Helpers for tests that run a real App (GTK + WebKitGTK) on $DISPLAY.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.h"

namespace velmora::host::testing {

// Evaluates `script` in `webview` every 50 ms until `accept(result)` holds,
// then calls `done(result)`; after `timeout` it calls `done` with the last
// result (or the error text) so the test can fail with what it saw.
void poll_script(App& app, std::string webview, std::string script,
                 std::function<bool(const std::string&)> accept,
                 std::function<void(const std::string&)> done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// App::run with a watchdog: a run still going `limit` after the ready event
// (no window manager, a page that never loads) is ended with exit code 99 so
// the test fails instead of hanging.
[[nodiscard]] int run_guarded(App& app, RunEventCallback on_event,
                              std::chrono::seconds limit = std::chrono::seconds(30));

// A one-window record whose assets come from `resolver`.
[[nodiscard]] AppConfig one_window_config(AssetResolver resolver);

// Every asset path answered with `html`.
[[nodiscard]] AssetResolver serving(std::string html);

// A page that runs `script`.
[[nodiscard]] std::string page_with(std::string_view script);

// Runs the app until its page has recorded `count` results in
// window.results (or the watchdog fires), then returns them; `on_ready`
// runs first at the ready event.
[[nodiscard]] nlohmann::json run_until_results(App& app, std::size_t count,
                                               std::function<void(App&)> on_ready = {});

}  // namespace velmora::host::testing
