#include "update/url.h"

#include <curl/curl.h>

#include <memory>

namespace velmora::update {
namespace {

struct CurlUrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};

std::unexpected<Error> url_error(CURLUcode code) {
  return fail(curl_url_strerror(code));
}

Result<std::string> get_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &raw, 0);
  std::unique_ptr<char, CurlStringFree> owned(raw);
  if (code != CURLUE_OK)
    return url_error(code);
  return std::string(raw);
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlCleanup> handle(curl_url());
  if (!handle)
    return url_error(CURLUE_OUT_OF_MEMORY);
  // curl_url_set needs a terminated string; a view may not be one.
  const std::string input(text);
  // Schemes libcurl cannot fetch are still URLs; whether one is acceptable
  // (https only, say) is the caller's decision.
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK)
    return url_error(code);

  Url url;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme)
    return std::unexpected(scheme.error());
  auto host = get_part(handle.get(), CURLUPART_HOST);
  if (!host)
    return std::unexpected(host.error());
  if (host->empty())
    return url_error(CURLUE_NO_HOST);
  auto whole = get_part(handle.get(), CURLUPART_URL);
  if (!whole)
    return std::unexpected(whole.error());
  url.m_scheme = std::move(*scheme);
  url.m_host = std::move(*host);
  url.m_text = std::move(*whole);
  return url;
}

}  // namespace velmora::update
