/*
 * Reads where a page wants its file delivered, and serves the slower path, where a worker reads
 * the file and the UI thread passes on the reply.
 */
#include "host/direct_read.h"

#include <atomic>
#include <utility>

#include "host/ui_thread.h"
#include "logging/log.h"

namespace velmora::host {

std::optional<DeliverTo> deliver_to(std::string_view header_value) {
  if (header_value == "page")
    return DeliverTo::Page;
  if (header_value == "frame")
    return DeliverTo::Frame;
  return std::nullopt;
}

void answer_with_bytes(App::State& state, ReplyFile file, std::function<void(CommandReply)> done) {
  state.app->spawn(
      [file = std::move(file), done = std::move(done), stop = state.pool->stopping()]() mutable {
        auto bytes = platform::read_rest(*file.file, stop);
        // Drops the task's hold on the file before queuing the reply, so it need not wait for the
        // UI thread.
        file.file.reset();
        CommandReply reply = bytes.has_value()
                                 ? CommandReply(ReplyBytes{std::move(*bytes)})
                                 : std::unexpected("Failed to read file: " + bytes.error().message);
        post_to_ui([done = std::move(done), reply = std::move(reply)]() mutable {
          done(std::move(reply));
        });
      });
}

void log_direct_read_fallback(std::string_view why) {
  static std::atomic<bool> logged{false};
  // exchange returns the previous value, so among racing threads exactly one sees false and logs.
  if (logged.exchange(true))
    return;
  VLOG_WARN("app_lib", "Page file reads take the slower request path: {}", why);
}

}  // namespace velmora::host
