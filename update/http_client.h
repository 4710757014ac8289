#pragma once

// A blocking HTTP client for one request, on libcurl. Building it applies
// the options and may fail (no handle, a proxy libcurl cannot use); sending
// is a separate step whose failure means no response arrived. Each client
// owns its own easy handle, so clients share nothing and may run on any
// number of threads at once. Never use one on the UI thread.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "update/http_headers.h"
#include "update/url.h"

typedef void CURL;
struct curl_slist;

namespace velmora::update {

struct HttpClientOptions {
  std::string user_agent;
  HeaderList headers;  // sent as given, in order
  std::optional<std::chrono::milliseconds> timeout;
  // Used for every scheme and host. Without it libcurl's default applies
  // (the *_proxy environment variables).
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

class HttpClient {
 public:
  [[nodiscard]] static Result<HttpClient> build(const HttpClientOptions& options);

  // GET with redirects followed, at most 10 in a row, over http and https
  // only. An error means no response arrived (connection, time-out, TLS, too
  // many redirects); its text carries libcurl's detailed message.
  [[nodiscard]] Result<HttpResponse> get(const Url& url);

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
};

}  // namespace velmora::update
