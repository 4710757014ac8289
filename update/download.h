#pragma once

// Downloading an offered update's package into memory, with progress events
// and the signature checked while the bytes arrive. Nothing is written to
// disk. Blocking: run it on a worker thread, never on the UI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/handle_table.h"
#include "platform/error.h"
#include "update/http_headers.h"
#include "update/minisign.h"
#include "update/pending_update.h"

namespace velmora::update {

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
  std::uint64_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;

// The event as the page's channel carries it, members in this order:
// {"event":"Started","data":{"contentLength":123}} (or null),
// {"event":"Progress","data":{"chunkLength":4096}}, {"event":"Finished"}.
[[nodiscard]] std::string download_event_json(const DownloadEvent& event);

// Called on the downloading thread, in order; must not throw.
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

// A decimal unsigned 64-bit number with at most one leading "+"; anything
// else, an overflow or no header at all gives none.
[[nodiscard]] std::optional<std::uint64_t> read_content_length(
    std::optional<std::string_view> header);

// "404 Not Found": the code and its standard reason phrase; for a code
// without one, the server's own phrase, else the code alone.
[[nodiscard]] std::string status_with_reason(long status, std::string_view server_reason);

// The page's per-call arguments to a download.
struct DownloadOptions {
  // Replace the check's headers altogether; a repeated name is sent twice.
  std::optional<HeaderList> headers;
  // None means no time-out, whatever the check used.
  std::optional<std::chrono::milliseconds> timeout;
};

// Applies `options` to `copy` (a copy of the pending update made for this
// call). Fails with "invalid HTTP header name" or "failed to parse header
// value" for the first bad pair, leaving `copy` as it was.
[[nodiscard]] Result<void> apply_download_options(PendingUpdate& copy,
                                                  const DownloadOptions& options);

// What verifying a package of `update` checks against.
[[nodiscard]] VerifyRules verify_rules_for(const PendingUpdate& update);

// GETs the package of `update` (its headers, time-out and proxy; Accept
// "application/octet-stream" unless given), sends the events to `on_event`
// and verifies the bytes. Answers the verified package, or the text for the
// page: the HTTP client's error, "`Download request failed with status: 404
// Not Found`" (no event sent), or the verification's message. A non-https
// address is logged at WARN, not refused.
[[nodiscard]] Result<std::string> download_package(const PendingUpdate& update,
                                                   const DownloadEventSink& on_event);

// A verified package kept under a handle for a later install.
class DownloadedPackage : public host::Resource {
 public:
  explicit DownloadedPackage(std::string bytes) : m_bytes(std::move(bytes)) {}
  [[nodiscard]] std::string_view bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

}  // namespace velmora::update
