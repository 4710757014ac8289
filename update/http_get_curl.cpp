/*
 * Turns a URL and its options into a configured libcurl handle, runs the transfer and sorts the
 * outcome into a response or an error. The handle and header list belong to the single call; calls
 * share only the one-time global initialisation, which has to come before a handle is made.
 * libcurl writes the body and the error text straight into locals of http_get, so those must live
 * until the transfer is over.
 */
#include "update/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velmora::update {
namespace {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe on every build of libcurl, and checks
// may start on several workers at once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl treats any return value other than the number of bytes offered as a write error and
// aborts the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The match is exact, so a scheme has to arrive in lower case: "socks5" passes, "SOCKS5" does not.
bool is_supported_proxy_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known)
      return true;
  }
  return false;
}

}  // namespace

Result<HttpResponse> http_get(const Url& url, const HttpGetOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, CurlEasyCleanup> easy(curl_easy_init());
  if (!easy)
    return fail("failed to build the HTTP client");

  if (options.proxy.has_value() && !is_supported_proxy_scheme(options.proxy->scheme())) {
    return fail(fmt::format("unsupported proxy scheme `{}`", options.proxy->scheme()));
  }

  std::unique_ptr<curl_slist, CurlSlistFree> header_list;
  for (const auto& [name, value] : options.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr)
      return fail("failed to build the HTTP client");
    // The first append creates the list; later ones return the same head.
    if (!header_list)
      header_list.reset(head);
  }

  HttpResponse response;
  // Zeroed so that an empty first character later shows that libcurl left no detailed text.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which would not suit calls made on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  // 2 makes libcurl require that the certificate names the host; 0 turns that check off
  // independently of the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  // With a 32-bit long the cap is 2147483647 ms, about 24 days; an uncapped larger count could
  // turn negative in the cast.
  if (options.timeout.has_value()) {
    // long is 32 bits on Windows; longer than it holds means no practical limit.
    const auto limit =
        static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<long>::max());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(options.timeout->count(), limit)));
  }
  if (options.proxy.has_value()) {
    curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->text().c_str());
    // Every scheme goes through the given proxy, loopback included.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_OK)
    return response;

  std::string message = error_text[0] != '\0' ? std::string(error_text.data())
                                              : std::string(curl_easy_strerror(code));
  message = fmt::format("error sending request for url ({}): {}", url.text(), message);
  // Only a 2xx status keeps the partial body. Running out of redirects leaves a status such as
  // 302, which must end as an error.
  if (response.status >= 200 && response.status <= 299) {
    response.body_error = std::move(message);
    return response;
  }
  return fail(std::move(message));
}

}  // namespace velmora::update
