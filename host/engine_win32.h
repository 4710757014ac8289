#pragma once

// What the Edge host's own files share with each other; included only by
// host/*_win32.cpp.

#include <string>
#include <string_view>

#include "host/app_state.h"

namespace velmora::host {

// engine_win32.cpp: the engine's side of a window goes first: its events
// stop and its browser processes are told to end.
void close_engine(NativeWindow& window);

// window_win32.cpp: registers the main window class. Once per process.
[[nodiscard]] Result<void> register_window_class();

// web_context_win32.cpp: asks for the shared environment (made once) and then
// the window's web view; the first page follows once it exists. A failure
// ends the run as a start-up failure (engine_failed).
void start_webview(App::State& state, NativeWindow& window);

struct HttpAnswer;

// web_context_win32.cpp: answers a WebResourceRequested event with `answer`.
void respond(App::State& state, ICoreWebView2WebResourceRequestedEventArgs* args,
             const HttpAnswer& answer);

// bridge_win32.cpp: a request to the bridge origin from `window`'s web view
// (`sender`, the one whose event fired), answered now or, for a command that
// runs later, through the event's deferral.
void serve_bridge_request(App::State& state, NativeWindow& window, ICoreWebView2* sender,
                          ICoreWebView2WebResourceRequestedEventArgs* args);

// bridge_win32.cpp: the page API with this run's key and the bridge's
// address, for every document at its start.
[[nodiscard]] std::string page_api_script(const App::State& state);

// The engine cannot start: logged as an error, the user is told (a message
// box, with the window hidden), then the run ends through the exit request
// (which stops what the run started) with 101. Later calls change nothing.
void engine_failed(App::State& state, const Error& error);

// engine_win32.cpp: the message box saying that the WebView2 Runtime is
// needed and how to get it; returns when the user has closed it.
void tell_user_engine_missing(const App::State& state, const std::string& message);

}  // namespace velmora::host
