/*
 * Decides whether a page's request for a new window goes to the system browser: the asking page
 * must be one of the program's own and the target's scheme must be http, https or mailto.
 */
#include "host/popup.h"

#include <algorithm>

#include "host/asset_origin.h"

namespace velmora::host {
namespace {

// "scheme://host[:port]" of an absolute hierarchical address, or empty.
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return {};
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  // Without a path, query or fragment authority_end is npos and substr keeps the whole address.
  // The result is a view into url and lives no longer than its text.
  return url.substr(0, authority_end);
}

std::string lower_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return {};
  std::string scheme(url.substr(0, colon));
  // Makes HTTPS match https in popup_action; only ASCII letters change, whatever the locale.
  std::ranges::transform(scheme, scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return scheme;
}

}  // namespace

PopupAction popup_action(std::string_view page_url, std::string_view target,
                         const std::vector<std::string>& page_origins) {
  const std::string_view page = origin_of(page_url);
  // The empty test refuses an address without an origin even if page_origins holds an empty
  // string.
  const bool own_page =
      !page.empty() &&
      (page == kAssetOrigin || std::ranges::find(page_origins, page) != page_origins.end());
  const std::string scheme = lower_scheme(target);
  const bool web_or_mail = scheme == "http" || scheme == "https" || scheme == "mailto";
  return own_page && web_or_mail ? PopupAction::OpenInBrowser : PopupAction::Refuse;
}

}  // namespace velmora::host
