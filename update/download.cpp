/*
 * Fetches an update package into memory and hands it out only once its signature has been
 * verified. The HTTP client drives a receiver, which judges the response head, keeps the body
 * within its limits, reports progress and feeds the verifier piece by piece. When the transfer is
 * over, the outcomes are examined in a fixed order, because several of them look alike to the
 * client. The remaining functions prepare a single download or format what the page sees.
 */
#include "update/download.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/memory.h"
#include "update/http_client.h"
#include "update/log_target.h"

namespace velmora::update {
namespace {

// A Content-Length is a claim, not bytes: the buffer starts at most this
// large and grows with what actually arrives.
constexpr std::uint64_t kMaxReservation = std::uint64_t{16} << 20;

// The registered reason phrases (RFC 9110 and the IANA registry). A page
// sees the same text whatever the server wrote, and HTTP/2 has none.
std::string_view standard_reason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Codes outside the table give an empty view, which tells the caller to look for another phrase.
  for (const auto& [code, reason] : kReasons) {
    if (code == status)
      return reason;
  }
  return {};
}

// The package grows here as it arrives, never beyond the size cap or the
// announced length; the verifier sees every piece once.
class Receiver {
 public:
  // The verifier and the sink are held by reference, so both must outlive the receiver.
  Receiver(PackageVerifier& verifier, const DownloadEventSink& on_event, std::uint64_t max_bytes)
      : m_verifier(verifier), m_on_event(on_event), m_body(max_bytes) {}

  // False makes the client skip the body. A status outside 200 to 299 leaves `m_refusal` empty,
  // which is how download_package tells a failed request from a package announced as too large.
  bool on_head(const HttpResponseHead& head) {
    m_status = head.status;
    m_reason = head.reason;
    if (m_status < 200 || m_status > 299)
      return false;
    m_content_length = read_content_length(head.header("Content-Length"));
    if (auto accepted = m_body.expect(m_content_length); !accepted.has_value()) {
      // The handler can answer only yes or no, so the message waits here until the transfer has
      // ended.
      m_refusal = std::move(accepted.error().message);
      return false;
    }
    return true;
  }

  // The buffer goes first because it enforces the limits: a refused piece causes no event and
  // never reaches the verifier. The error returned stops the transfer and comes back as the
  // client's body error.
  Result<void> on_piece(std::string_view piece) {
    if (auto taken = m_body.append(piece); !taken.has_value())
      return taken;
    // Started waits for the first accepted piece, so a response refused by its head sends no
    // event. Pieces of 4096 and 100 bytes give Started, Progress 4096 and Progress 100: lengths of
    // pieces, not running totals.
    if (!m_started) {
      m_started = true;
      m_on_event(DownloadStarted{m_content_length});
    }
    m_on_event(DownloadProgress{piece.size()});
    m_verifier.update(piece);
    return {};
  }

  [[nodiscard]] long status() const { return m_status; }
  [[nodiscard]] const std::string& reason() const { return m_reason; }
  [[nodiscard]] const std::optional<std::string>& refusal() const { return m_refusal; }
  // Not const, so that the finished package can be moved out instead of copied.
  [[nodiscard]] std::string& bytes() { return m_body.bytes(); }

 private:
  PackageVerifier& m_verifier;
  const DownloadEventSink& m_on_event;
  long m_status = 0;
  std::string m_reason;
  // Kept from the head for the Started event, which is sent later.
  std::optional<std::uint64_t> m_content_length;
  std::optional<std::string> m_refusal;
  bool m_started = false;
  PackageBuffer m_body;
};

}  // namespace

Result<void> PackageBuffer::expect(std::optional<std::uint64_t> content_length) {
  // Stored for append(), which holds the body to it. Without a length only the cap applies.
  m_content_length = content_length;
  if (!content_length.has_value())
    return {};
  if (*content_length > m_max_bytes) {
    return fail(fmt::format("the update package is {} bytes, more than the {} bytes allowed",
                            *content_length, m_max_bytes));
  }
  try {
    // A 5 MiB package reserves 5 MiB, a 100 MiB one only 16 MiB. The bound also keeps the cast
    // within a 32-bit size_t.
    m_bytes.reserve(static_cast<std::size_t>(std::min(*content_length, kMaxReservation)));
    // Must follow the reservation, which may move the buffer.
    platform::prefer_large_pages(m_bytes.data(), m_bytes.capacity());
  } catch (const std::exception&) {
    // Growing as the bytes come will tell whether they fit.
  }
  return {};
}

Result<void> PackageBuffer::append(std::string_view piece) {
  // Summed in 64 bits, so the total cannot wrap where size_t has 32. With 1000 bytes announced and
  // 900 held, a piece of 200 makes 1100 and is refused whole; the 900 stay.
  const std::uint64_t total = m_bytes.size() + std::uint64_t{piece.size()};
  if (m_content_length.has_value() && total > *m_content_length) {
    return fail(fmt::format("the server sent more than the {} bytes its Content-Length announced",
                            *m_content_length));
  }
  // An accepted Content-Length is at most the cap, so the test above fires first then. This one
  // bounds a body of unannounced length.
  if (total > m_max_bytes) {
    return fail(fmt::format("the update package is larger than the {} bytes allowed", m_max_bytes));
  }
  // A failed append leaves the string unchanged, so the size in the message is what had arrived
  // before this piece.
  try {
    m_bytes.append(piece);
  } catch (const std::exception&) {
    return fail(
        fmt::format("the update package does not fit in memory after {} bytes", m_bytes.size()));
  }
  return {};
}

// The values are numbers or null, so nothing needs JSON escaping. Doubled braces in the format
// strings print as single ones.
std::string download_event_json(const DownloadEvent& event) {
  if (const auto* started = std::get_if<DownloadStarted>(&event)) {
    const std::string length = started->content_length.has_value()
                                   ? std::to_string(*started->content_length)
                                   : std::string("null");
    return fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", length);
  }
  if (const auto* progress = std::get_if<DownloadProgress>(&event)) {
    return fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})",
                       progress->chunk_length);
  }
  return R"({"event":"Finished"})";
}

// "+42" gives 42, while "++42", "-1", "42 " and 18446744073709551616 give none. Such a header is
// then treated like a missing one.
std::optional<std::uint64_t> read_content_length(std::optional<std::string_view> header) {
  if (!header.has_value())
    return std::nullopt;
  std::string_view digits = *header;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  // from_chars would take a sign of its own; only digits may follow.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9')
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops quietly at the first non-digit, so the end must be compared as well to reject
  // "42abc".
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::string status_with_reason(long status, std::string_view server_reason) {
  // The table wins over the server: 404 with "Missing" still reads "404 Not Found". A 599 with
  // "Odd" reads "599 Odd", and without a phrase "599".
  std::string_view reason = standard_reason(status);
  if (reason.empty())
    reason = server_reason;
  if (reason.empty())
    return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

Result<void> apply_download_options(PendingUpdate& copy, const DownloadOptions& options) {
  // All pairs are checked before anything is assigned, which keeps `copy` whole on failure. Absent
  // headers keep those of the check; an empty list removes them.
  if (options.headers.has_value()) {
    for (const auto& [name, value] : *options.headers) {
      if (!is_valid_header_name(name))
        return fail("invalid HTTP header name");
      if (!is_valid_header_value(value))
        return fail("failed to parse header value");
    }
    copy.headers = *options.headers;
  }
  // Assigned even when empty, which is what clears the check's time-out.
  copy.timeout = options.timeout;
  return {};
}

VerifyRules verify_rules_for(const PendingUpdate& update) {
  // Passed by position, so the order must match what VerifyRules expects.
  return VerifyRules{update.settings.pubkey, update.signature, update.version,
                     update.settings.require_signed_version};
}

Result<std::string> download_package(const PendingUpdate& update, const DownloadEventSink& on_event,
                                     std::shared_ptr<const CancelToken> cancel) {
  const Url& url = update.download_url;
  const bool allow_http = update.settings.dangerous_insecure_transport_protocol;
  if (url.scheme() != "https" && !allow_http) {
    VLOG_WARN(kLogTarget, "the update download URL {} does not use the `https` protocol",
              url.text());
  }

  HttpClientOptions http;
  http.user_agent = updater_user_agent(update.current_version);
  // A copy, since Accept may be added while `update` stays as it is.
  http.headers = update.headers;
  if (!has_header(http.headers, "Accept"))
    http.headers.emplace_back("Accept", "application/octet-stream");
  // With no time-out the stall limit below still ends a transfer that has gone quiet.
  http.timeout = update.timeout;
  http.proxy = update.proxy;
  http.accept_invalid_certs = update.settings.dangerous_accept_invalid_certs;
  http.accept_invalid_hostnames = update.settings.dangerous_accept_invalid_hostnames;
  // Besides silencing the warning above, this lets a request begun on https be redirected to plain
  // http.
  http.allow_http = allow_http;
  http.stall = update.settings.stall;
  http.cancel = cancel;
  auto client = HttpClient::build(http);
  if (!client)
    return std::unexpected(std::move(client.error()));

  PackageVerifier verifier(verify_rules_for(update));
  Receiver receiver(verifier, on_event, update.settings.max_package_bytes);
  // Both handlers run on this thread before the call returns, so capturing the local receiver by
  // reference is enough.
  auto end = client->get_streaming(
      url, [&](const HttpResponseHead& head) { return receiver.on_head(head); },
      [&](std::string_view piece) { return receiver.on_piece(piece); });
  // Comes first because a cancelled transfer also shows up as a send or body error, with the URL
  // wrapped around the text. The token is not consulted again after this point.
  if (cancel && cancel->cancelled())
    return fail(std::string(kCancelledText));
  if (!end)
    return std::unexpected(std::move(end.error()));
  // Must precede the `body_read` test: a refused length also leaves the body unread and would be
  // reported as a failure with status "200 OK".
  if (receiver.refusal().has_value())
    return fail(*receiver.refusal());
  if (!end->body_read) {
    return fail(fmt::format("`Download request failed with status: {}`",
                            status_with_reason(receiver.status(), receiver.reason())));
  }
  // Carries the receiver's own messages as well as a broken connection; the bytes received so far
  // are dropped.
  if (end->body_error.has_value())
    return fail(std::move(*end->body_error));
  // Finished means that the bytes have arrived, not that they are accepted: verification can still
  // fail after it.
  on_event(DownloadFinished{});

  auto verified = verifier.finish(receiver.bytes());
  if (!verified)
    return std::unexpected(std::move(verified.error()));
  // bytes() returns a reference, so without the move the whole package would be copied.
  return std::move(receiver.bytes());
}

}  // namespace velmora::update
