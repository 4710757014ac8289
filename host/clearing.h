#pragma once

// The clearing's glue that is the same for every engine: the gate
// (clearing_gate.h) fed from the page guard and the marker, clearings started
// through it, held navigations let go when one ends; and the refusal page
// that takes a refused document's place. The engine's own part is
// start_clearing. UI thread only; included only by the host's own files.

#include <filesystem>
#include <optional>

#include "host/app_state.h"

namespace velmora::host {

// The marker's name in the engine's data folder.
inline constexpr std::string_view kClearingMarkerName = "clear-backend-caches";

// Makes the gate for the guarded origins and hands the page guard the
// function that asks for a clearing. `marker` is the file, beside the
// engine's data, that says a clearing was asked for and has not ended well;
// none when the engine keeps nothing on disk. While the web context is made.
void connect_clearing(App::State& state, std::optional<std::filesystem::path> marker);
// Starts the start-up clearing when the marker asks for one and it has not
// ended or runs already. Once the engine can be asked (the loop runs and a
// web view exists or comes).
void begin_startup_clearing(App::State& state);
// A clearing is wanted: the marker is written at once (before the document
// that asked can run), and the clearing started now, or once the running one
// ends.
void request_clearing(App::State& state);
// The engine's clearing has ended, `succeeded` or not (the host logs a
// failure): held navigations go on, a clearing asked for meanwhile starts,
// and with nothing left to clear the marker goes.
void clearing_done(App::State& state, bool succeeded);

// Per engine (web_context_gtk.cpp, web_context_win32.cpp): makes the engine
// forget the guarded origins' cached code, then calls clearing_done.
void start_clearing(App::State& state);

// A committed document the page guard refused (`verdict` is not Show): the
// window shows the refusal page instead (refusal_page.h).
void show_refusal(NativeWindow& window, CommitVerdict verdict);

}  // namespace velmora::host
