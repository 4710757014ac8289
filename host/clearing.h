#pragma once

// The start-up clearing's glue that is the same for every engine: the gate
// (clearing_gate.h) fed from the page guard, clearings started through it,
// and held navigations let go when one ends. The engine's own part is
// start_clearing. UI thread only; included only by the host's own files.

#include "host/app_state.h"

namespace velmora::host {

// Makes the gate for the guarded origins and hands the page guard the
// function that asks for a clearing. While the web context is made.
void connect_clearing(App::State& state);
// Starts the start-up clearing unless it has ended or runs already. Once
// the engine can be asked (the loop runs and a web view exists or comes).
void begin_startup_clearing(App::State& state);
// A clearing is wanted: started now, or once the running one ends.
void request_clearing(App::State& state);
// The engine's clearing has ended, whatever its outcome (the host logs a
// failure): held navigations go on, and a clearing asked for meanwhile starts.
void clearing_done(App::State& state);

// Per engine (web_context_gtk.cpp, web_context_win32.cpp): makes the engine
// forget the guarded origins' cached code, then calls clearing_done.
void start_clearing(App::State& state);

}  // namespace velmora::host
