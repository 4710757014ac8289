#pragma once

// A blocking HTTP client for one request, on libcurl. Building it applies
// the options and may fail (no handle, a proxy libcurl cannot use); sending
// is a separate step whose failure means no response arrived. Each client
// owns its own easy handle, so clients share nothing and may run on any
// number of threads at once. Never use one on the UI thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "update/cancel_token.h"
#include "update/http_headers.h"
#include "update/url.h"

typedef void CURL;
struct curl_slist;

namespace velmora::update {

// The product token both the check and the download send.
[[nodiscard]] std::string updater_user_agent(std::string_view current_version);

// A transfer that moves fewer than `bytes_per_second` for `duration` on end
// is given up: a server that stops sending, or trickles a byte now and then,
// cannot hold a worker for ever. The default is a rate that any real
// connection passes.
struct StallLimit {
  long bytes_per_second = 1024;
  std::chrono::seconds duration{60};
};

struct HttpClientOptions {
  std::string user_agent{};
  HeaderList headers{};  // sent as given, in order, a repeated name repeated
  // Limits the whole exchange. Zero times out at once, before anything is sent.
  std::optional<std::chrono::milliseconds> timeout{};
  // Used for every scheme and host. Without it libcurl's default applies
  // (the *_proxy environment variables).
  std::optional<Url> proxy{};
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Whether a request that starts on https may be redirected to plain http.
  bool allow_http = false;
  // get() only: a longer body is cut off and reported in `body_error`.
  std::optional<std::size_t> max_body_bytes{};
  StallLimit stall{};
  // Once cancelled, the exchange ends within about a second with
  // kCancelledText (as a send error or a body error).
  std::shared_ptr<const CancelToken> cancel{};
};

// The status line and headers of the response that ended the redirects.
struct HttpResponseHead {
  long status = 0;
  std::string reason;  // as the server wrote it; empty over HTTP/2
  HeaderList headers;  // in the order received

  // The first value of the header `name` (any letter case), or none.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body broke off or was too long.
  std::optional<std::string> body_error;
};

// How a streamed exchange ended once a final response had arrived.
struct HttpStreamEnd {
  HttpResponseHead head;
  bool body_read = false;  // false when the head handler declined the body
  // The body broke off, or the piece handler failed (its own message).
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  // Sees the final response's head before any of its body; returning false
  // ends the exchange without reading the body.
  using HeadHandler = std::function<bool(const HttpResponseHead&)>;
  // Sees each piece of the body as it arrives, on the calling thread. An
  // error stops the transfer and becomes the body error.
  using PieceHandler = std::function<Result<void>(std::string_view piece)>;

  [[nodiscard]] static Result<HttpClient> build(const HttpClientOptions& options);

  // GET with redirects followed, at most 10 in a row, over http and https
  // only, TLS 1.2 at least. An error means no final response arrived
  // (connection, time-out, a stall, cancellation, TLS, too many redirects, a
  // refused redirect); its text carries libcurl's detailed message. A response whose body breaks
  // off is still returned, whatever its status, with `body_error` set.
  [[nodiscard]] Result<HttpResponse> get(const Url& url);

  // As get(), but hands the body over piece by piece instead of keeping it.
  [[nodiscard]] Result<HttpStreamEnd> get_streaming(const Url& url, const HeadHandler& on_head,
                                                    const PieceHandler& on_piece);

 private:
  struct EasyCleanup {
    void operator()(CURL* handle) const;
  };
  struct SlistFree {
    void operator()(curl_slist* list) const;
  };
  HttpClient() = default;

  std::unique_ptr<CURL, EasyCleanup> m_easy;
  std::unique_ptr<curl_slist, SlistFree> m_headers;
  bool m_immediate_timeout = false;
  bool m_allow_http = false;
  bool m_has_timeout = false;
  std::optional<std::size_t> m_max_body_bytes;
  StallLimit m_stall;
  std::shared_ptr<const CancelToken> m_cancel;
};

}  // namespace velmora::update
