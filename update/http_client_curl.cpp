#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "update/http_client.h"

namespace velmora::update {
namespace {

constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe on every build of libcurl, and checks
// may start on several workers at once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool is_supported_proxy_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known)
      return true;
  }
  return false;
}

}  // namespace

void HttpClient::EasyCleanup::operator()(CURL* handle) const {
  curl_easy_cleanup(handle);
}
void HttpClient::SlistFree::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

Result<HttpClient> HttpClient::build(const HttpClientOptions& options) {
  init_curl_once();
  HttpClient client;
  client.m_easy.reset(curl_easy_init());
  if (!client.m_easy)
    return fail("failed to build the HTTP client");

  if (options.proxy.has_value() && !is_supported_proxy_scheme(options.proxy->scheme())) {
    return fail(fmt::format("unsupported proxy scheme `{}`", options.proxy->scheme()));
  }

  for (const auto& [name, value] : options.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* head = curl_slist_append(client.m_headers.get(), line.c_str());
    if (head == nullptr)
      return fail("failed to build the HTTP client");
    // The first append creates the list; later ones return the same head.
    if (!client.m_headers)
      client.m_headers.reset(head);
  }

  CURL* h = client.m_easy.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, client.m_headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  if (options.timeout.has_value()) {
    // long is 32 bits on Windows; longer than it holds means no practical limit.
    const auto limit =
        static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<long>::max());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(options.timeout->count(), limit)));
  }
  if (options.proxy.has_value()) {
    if (curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->text().c_str()) != CURLE_OK) {
      return fail("failed to build the HTTP client: proxy rejected");
    }
    // Every host goes through the given proxy, loopback included.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  return client;
}

Result<HttpResponse> HttpClient::get(const Url& url) {
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* h = m_easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The buffers above die with this call.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (code == CURLE_OK)
    return response;

  const std::string detail = error_text[0] != '\0' ? std::string(error_text.data())
                                                   : std::string(curl_easy_strerror(code));
  std::string message = fmt::format("error sending request for url ({}): {}", url.text(), detail);
  if (response.status >= 200 && response.status <= 299) {
    response.body_error = std::move(message);
    return response;
  }
  return fail(std::move(message));
}

}  // namespace velmora::update
