#pragma once

// The page command bridge inside the host: the bridge scheme, the page API
// script, and the `event` facility built on channels. Included only by the
// host's own .cpp files; UI thread unless said otherwise.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app_state.h"
#include "host/facility.h"

namespace velmora::host {

// bridge_*.cpp: makes the run's key (and on GTK registers the bridge scheme
// on the shared web context).
void register_bridge(App::State& state);
// bridge_*.cpp: injects window.velmora, at document start, into the pages
// and frames of the window's web view whose origin is the asset origin or one
// of page_guard.page_origins, and reports each top-level commit to
// page_guard.document_committed.
void attach_page_api(NativeWindow& window);

// event_facility.cpp: listen, unlisten, emit and emit_to.
[[nodiscard]] Facility event_facility(App::State& state);
// Sends `payload` to the page listeners of `event` in one web view, or in
// every web view when `webview_label` is none.
void emit_page_event(App::State& state, std::optional<std::string_view> webview_label,
                     std::string_view event, const nlohmann::json& payload);
// A page that goes away (navigates, closes) takes its listeners with it.
void forget_page_listeners(App::State& state, std::string_view webview_label);

}  // namespace velmora::host
