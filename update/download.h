#pragma once

// Downloading an offered update's package into memory, with progress events
// and the signature checked while the bytes arrive. Nothing is written to
// disk. Blocking: run it on a worker thread, never on the UI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/handle_table.h"
#include "platform/error.h"
#include "update/cancel_token.h"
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

// The package's bytes as they arrive, bounded: never more than `max_bytes`
// (the settings' package cap) nor more than an announced Content-Length. A
// length is believed for the reservation only up to 16 MiB; beyond it the
// buffer grows with the data.
class PackageBuffer {
 public:
  explicit PackageBuffer(std::uint64_t max_bytes) : m_max_bytes(max_bytes) {}

  // The response's Content-Length (none: unknown). Fails with "the update
  // package is {} bytes, more than the {} bytes allowed" over the cap.
  [[nodiscard]] Result<void> expect(std::optional<std::uint64_t> content_length);
  // Fails, keeping what it has, with "the server sent more than the {} bytes
  // its Content-Length announced", "the update package is larger than the {}
  // bytes allowed", or when memory runs out.
  [[nodiscard]] Result<void> append(std::string_view piece);

  [[nodiscard]] std::string& bytes() { return m_bytes; }

 private:
  std::uint64_t m_max_bytes;
  std::optional<std::uint64_t> m_content_length;
  std::string m_bytes;
};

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
// page: the HTTP client's error (a stall of the settings' StallLimit among
// them), "`Download request failed with status: 404 Not Found`" or a
// Content-Length over the settings' package cap (no event sent for either),
// a body over the cap or over its Content-Length (no Finished event),
// kCancelledText once `cancel` is, or the verification's message. A
// non-https address is logged at WARN, not refused.
[[nodiscard]] Result<std::string> download_package(const PendingUpdate& update,
                                                   const DownloadEventSink& on_event,
                                                   std::shared_ptr<const CancelToken> cancel = {});

// A verified package kept under a handle for a later install.
class DownloadedPackage : public host::Resource {
 public:
  explicit DownloadedPackage(std::string bytes) : m_bytes(std::move(bytes)) {}
  [[nodiscard]] std::string_view bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

}  // namespace velmora::update
