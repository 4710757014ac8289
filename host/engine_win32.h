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

// An engine call failed: an ERROR line in the log.
void log_engine_error(const Error& error);

struct HttpAnswer;

// web_context_win32.cpp: answers a WebResourceRequested event with `answer`,
// whose body becomes the stream the engine reads (moved, not copied). When
// that cannot be made, the answer is an error status with no body, so a
// request to the program's hosts never goes on to the network.
void respond(App::State& state, ICoreWebView2WebResourceRequestedEventArgs* args,
             HttpAnswer answer);

// reply_stream_win32.cpp: a read-only stream over `body`, which it keeps;
// null when it cannot be made.
[[nodiscard]] ComPtr<IStream> make_reply_stream(std::string body) noexcept;

// bridge_win32.cpp: adds a script every document of `window` runs at its
// start. The window's first page waits until every such script's
// completion has come (load_url holds it meanwhile).
void add_document_script(NativeWindow& window, std::string_view script);

// engine_events_win32.cpp: the web view's process failures (its browser
// process ended: environment and web views made again at their addresses;
// a renderer ended: the page reloaded; too often: the user is told and the
// run ends) and its new-window requests (popup.h).
void watch_process_failures(App::State& state, NativeWindow& window);
void watch_new_windows(App::State& state, NativeWindow& window);

// Registers `handler` for one of `source`'s events; the function that
// removes it goes into `registrations`. A failure is logged.
template <class Source, class Handler, class Add>
void listen(std::vector<std::function<void()>>& registrations, ComPtr<Source> source, Add add,
            HRESULT (Source::*remove)(EventRegistrationToken), ComPtr<Handler> handler,
            const char* what) {
  EventRegistrationToken token{};
  if (const HRESULT added = (source.Get()->*add)(handler.Get(), &token); FAILED(added)) {
    log_engine_error(hresult_error(what, added));
    return;
  }
  registrations.push_back([source, remove, token] { (source.Get()->*remove)(token); });
}

// Registers `handler` for one of the web view's events; the registration
// goes when the window's engine closes.
template <class Handler, class Add>
void subscribe(NativeWindow& window, Add add,
               HRESULT (ICoreWebView2::*remove)(EventRegistrationToken), ComPtr<Handler> handler,
               const char* what) {
  listen(window.unsubscribe, window.webview, add, remove, std::move(handler), what);
}

// page_frames_win32.cpp: follows the page's frames and the address of each
// one's document (EngineWindow::frames), so a file read can be posted to a
// frame; forget_frames lets them go with their registrations.
void watch_frames(App::State& state, NativeWindow& window);
void forget_frames(NativeWindow& window);

// bridge_win32.cpp: a request to the bridge origin from `window`'s web view
// (`sender`, the one whose event fired), answered now or, for a command that
// runs later, through the event's deferral.
void serve_bridge_request(App::State& state, NativeWindow& window, ICoreWebView2* sender,
                          ICoreWebView2WebResourceRequestedEventArgs* args);

// bridge_win32.cpp: the page API with this run's key and the bridge's
// address, for every document at its start.
[[nodiscard]] std::string page_api_script(const App::State& state);

// The engine cannot start (or start again): logged as an error, the user is
// told (a message box, with the window hidden), then the run ends through
// the exit request (which stops what the run started) with 101. Called from
// engine callbacks, so all of it happens later, from the UI loop: a box is
// a message loop of its own, which must not run inside the engine's call.
// Later calls change nothing.
void engine_failed(App::State& state, const Error& error);

// The error's code when the runtime lacks an interface the program needs:
// a runtime older than the program's SDK.
inline constexpr HRESULT kRuntimeTooOld = E_NOINTERFACE;

// engine_win32.cpp: the message box saying what keeps the engine from
// starting, worded by the error's code (no runtime, a runtime too old,
// access denied, anything else with its code) and how to mend it; returns
// when the user has closed it.
void tell_user_engine_failed(const App::State& state, const Error& error);

}  // namespace velmora::host
