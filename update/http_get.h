#pragma once

// One blocking HTTP GET with libcurl, the whole body kept in memory. Each
// call builds its own easy handle, so calls share nothing and may run on any
// number of threads at once. Never call it on the UI thread.

#include <chrono>
#include <optional>
#include <string>

#include "platform/error.h"
#include "update/http_headers.h"
#include "update/url.h"

namespace velmora::update {

struct HttpGetOptions {
  std::string user_agent;
  HeaderList headers;  // sent as given, in order
  std::optional<std::chrono::milliseconds> timeout;
  // Used for every scheme. Without it libcurl's default applies (the
  // *_proxy environment variables).
  std::optional<Url> proxy;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body broke off.
  std::optional<std::string> body_error;
};

// Redirects are followed, at most 10 in a row, over http and https only. An
// error means no response arrived (connection, time-out, TLS, too many
// redirects, an unusable proxy); its text is libcurl's detailed message.
[[nodiscard]] Result<HttpResponse> http_get(const Url& url, const HttpGetOptions& options);

}  // namespace velmora::update
