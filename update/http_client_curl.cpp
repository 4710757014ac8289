#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "update/http_client.h"

namespace velmora::update {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferBytes = 512 * 1024;

// curl_global_init is not thread-safe on every build of libcurl, and checks
// may start on several workers at once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_supported_proxy_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known)
      return true;
  }
  return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One exchange's view of what libcurl hands over. libcurl reports the
// headers of every response, redirects included, so the final response is
// the first complete header block that libcurl will not follow.
struct Exchange {
  Exchange(const HttpClient::HeadHandler& head, const HttpClient::PieceHandler& piece)
      : on_head(head), on_piece(piece) {}

  const HttpClient::HeadHandler& on_head;
  const HttpClient::PieceHandler& on_piece;
  HttpResponseHead block;  // the header block being received
  bool block_complete = false;
  bool block_redirects = false;
  bool final_seen = false;
  bool head_delivered = false;
  bool declined = false;
  std::optional<std::string> piece_error;

  // Whether the body may be read; hands the head over the first time.
  bool deliver_head() {
    if (!head_delivered) {
      head_delivered = true;
      declined = !on_head(block);
    }
    return !declined;
  }
};

void read_status_line(std::string_view line, HttpResponseHead& head) {
  head = HttpResponseHead{};
  // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
  const auto space = line.find(' ');
  if (space == std::string_view::npos)
    return;
  std::string_view rest = line.substr(space + 1);
  long status = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  if (ec == std::errc())
    head.status = status;
  head.reason = std::string(trim(rest.substr(static_cast<std::size_t>(end - rest.data()))));
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    read_status_line(line, ex.block);
    ex.block_complete = false;
    ex.final_seen = false;
  } else if (ex.block_complete) {
    // Trailers after a chunked body: the head has been judged already.
  } else if (trim(line).empty()) {
    ex.block_complete = true;
    const auto location = ex.block.header("Location");
    ex.block_redirects = ex.block.status >= 300 && ex.block.status <= 399 && location.has_value() &&
                         !location->empty();
    ex.final_seen = ex.block.status >= 200 && !ex.block_redirects;
  } else if ((line[0] == ' ' || line[0] == '\t') && !ex.block.headers.empty()) {
    ex.block.headers.back().second += " " + std::string(trim(line));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    ex.block.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // A body that came with a redirect is not the answer.
  if (!ex.final_seen)
    return length;
  if (!ex.deliver_head())
    return 0;  // any count but `length` stops the transfer
  auto taken = ex.on_piece(std::string_view(data, length));
  if (!taken.has_value()) {
    ex.piece_error = std::move(taken.error().message);
    return 0;
  }
  return length;
}

// libcurl calls this often while data moves and about once a second while
// nothing does; a non-zero answer aborts the transfer.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const CancelToken*>(user);
  return cancel != nullptr && cancel->cancelled() ? 1 : 0;
}

}  // namespace

std::string updater_user_agent(std::string_view current_version) {
  return fmt::format("velmora-updater/{}", current_version);
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name))
      return value;
  }
  return std::nullopt;
}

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
  // A proxy's answer to CONNECT is not the server's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Schannel (Windows) otherwise refuses every certificate whose revocation
  // list it cannot reach, as a hospital's private CA often has none; a
  // certificate listed as revoked is still refused. Other back ends ignore it.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.stall.bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall.duration.count()));
  if (options.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancel.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // Fewer, larger pieces: a package of hundreds of MB would otherwise reach
  // the verifier and the page's progress events in 16 KiB steps.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  if (options.timeout.has_value()) {
    // libcurl reads 0 as "no limit"; here it means no time at all.
    client.m_immediate_timeout = options.timeout->count() <= 0;
    // long is 32 bits on Windows; longer than it holds means no practical limit.
    const auto limit =
        static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<long>::max());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::clamp(options.timeout->count(),
                                                  std::chrono::milliseconds::rep{1}, limit)));
  }
  if (options.proxy.has_value()) {
    if (curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->text().c_str()) != CURLE_OK) {
      return fail("failed to build the HTTP client: proxy rejected");
    }
    // Every host goes through the given proxy, loopback included.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  client.m_allow_http = options.allow_http;
  client.m_has_timeout = options.timeout.has_value();
  client.m_max_body_bytes = options.max_body_bytes;
  client.m_stall = options.stall;
  client.m_cancel = options.cancel;
  return client;
}

Result<HttpStreamEnd> HttpClient::get_streaming(const Url& url, const HeadHandler& on_head,
                                                const PieceHandler& on_piece) {
  if (m_immediate_timeout) {
    return fail(fmt::format(
        "error sending request for url ({}): Operation timed out after 0 milliseconds with 0 "
        "bytes received",
        url.text()));
  }
  Exchange ex(on_head, on_piece);
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* h = m_easy.get();
  // Once a request has started on https, only an explicit setting lets a
  // redirect take it to plain http.
  const bool https_only = url.scheme() == "https" && !m_allow_http;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode code = curl_easy_perform(h);
  // The buffers above die with this call.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  std::string detail = error_text[0] != '\0' ? std::string(error_text.data())
                                             : std::string(curl_easy_strerror(code));
  if (code == CURLE_ABORTED_BY_CALLBACK && m_cancel && m_cancel->cancelled()) {
    detail = std::string(kCancelledText);
  } else if (code == CURLE_OPERATION_TIMEDOUT &&
             (!m_has_timeout || detail.starts_with("Operation too slow"))) {
    detail =
        fmt::format("the transfer stalled: less than {} byte(s) per second arrived for {} seconds",
                    m_stall.bytes_per_second, m_stall.duration.count());
  }
  if (!ex.final_seen) {
    if (code == CURLE_UNSUPPORTED_PROTOCOL && ex.block_redirects && https_only) {
      return fail(fmt::format(
          "error sending request for url ({}): refused to follow the redirect to {}: a request "
          "made over https is not redirected to another protocol",
          url.text(), *ex.block.header("Location")));
    }
    if (code == CURLE_OK)
      return fail(fmt::format("error sending request for url ({}): no response", url.text()));
    return fail(fmt::format("error sending request for url ({}): {}", url.text(), detail));
  }

  HttpStreamEnd end;
  end.body_read = ex.deliver_head();
  if (end.body_read) {
    if (ex.piece_error.has_value()) {
      end.body_error = std::move(ex.piece_error);
    } else if (code != CURLE_OK) {
      end.body_error =
          fmt::format("error reading response body from url ({}): {}", url.text(), detail);
    }
  }
  end.head = std::move(ex.block);
  return end;
}

Result<HttpResponse> HttpClient::get(const Url& url) {
  HttpResponse response;
  const std::optional<std::size_t> limit = m_max_body_bytes;
  auto end = get_streaming(
      url, [](const HttpResponseHead&) { return true; },
      [&](std::string_view piece) -> Result<void> {
        if (limit.has_value() && response.body.size() + piece.size() > *limit) {
          return fail(fmt::format(
              "error reading response body from url ({}): the body is larger than {} bytes",
              url.text(), *limit));
        }
        response.body.append(piece);
        return {};
      });
  if (!end)
    return std::unexpected(std::move(end.error()));
  response.status = end->head.status;
  response.body_error = std::move(end->body_error);
  return response;
}

}  // namespace velmora::update
