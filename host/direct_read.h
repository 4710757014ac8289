#pragma once

// Page file reads whose bytes go straight into the page's memory rather than
// through the request path: the WebKitGTK page-process extension
// (direct_read_gtk.cpp, host/web_process/) and WebView2 shared buffers
// (shared_buffer_win32.cpp). Where the direct way is missing, the bytes take
// the request path and the log says so once. UI thread, unless said.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_state.h"
#include "host/commands.h"

namespace velmora::host {

// Where a delivered file goes, as the calling page's Velmora-Deliver header
// says: "page" from the main document (and, on WebKitGTK, from any frame,
// whose page-process extension knows the caller), "frame" from a child
// frame (WebView2, where the bytes are posted to the frames showing the
// caller's origin). None for anything else.
enum class DeliverTo { Page, Frame };
[[nodiscard]] std::optional<DeliverTo> deliver_to(std::string_view header_value);

// Whether a call of `window` can be answered with a ReplyFile.
[[nodiscard]] bool can_deliver_files(const App::State& state, const NativeWindow& window);

// Hands `file` to the page of `window` for call `call_id` of `origin`, then
// calls `done` with the reply to answer the call with: the ReplyFile once its
// bytes are in the page, the bytes themselves when the direct way failed, or
// the error text.
void deliver_file(App::State& state, NativeWindow& window, DeliverTo target, std::string call_id,
                  std::string origin, ReplyFile file, std::function<void(CommandReply)> done);

// direct_read.cpp: reads the rest of `file` on a worker and calls `done` on
// the UI thread with its bytes (or "Failed to read file: ..."), the request
// path's answer.
void answer_with_bytes(App::State& state, ReplyFile file, std::function<void(CommandReply)> done);

// direct_read.cpp: one WARN line per run that page reads take the slower way,
// and why; later calls write nothing. Any thread.
void log_direct_read_fallback(std::string_view why);

}  // namespace velmora::host
