/*
 * Keeps one verdict per web view label and answers calls from it. A commit writes the verdict, a
 * failed check can only lower it, and only another commit can raise it again. Origins are judged
 * through classify_origin, so text that does not parse never counts as a workstation page.
 */
#include "bridge/document_trust.h"

#include <algorithm>

#include "bridge/acl.h"
#include "bridge/grant_table.h"
#include "bridge/origin.h"

namespace velmora::bridge {

bool is_workstation_origin(std::string_view origin) {
  const CallOrigin classified = classify_origin(origin);
  if (classified.kind != OriginKind::Remote || !classified.url)
    return false;
  return std::ranges::any_of(kWorkstationUrlPatterns, [&](std::string_view pattern) {
    return glob_match(pattern, *classified.url);
  });
}

std::string origin_of_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return {};
  const std::size_t authority = scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", authority);
  std::string_view origin = url.substr(0, end);
  // User information never belongs to an origin; such a URL is judged as no
  // origin at all rather than by a host the engine may read differently.
  if (origin.substr(authority).find('@') != std::string_view::npos)
    return {};
  if (!parse_origin(origin))
    return {};
  return std::string(origin);
}

bool DocumentTrust::committed(std::string_view webview, std::string_view origin,
                              bool listeners_trusted) {
  const bool workstation = is_workstation_origin(origin);
  auto [it, created] = m_documents.try_emplace(std::string(webview));
  // Reads the old record before the next line overwrites it; one just created is blank and does
  // not count as replaced.
  const bool replaced_untrusted = !created && it->second.workstation && !it->second.trusted;
  it->second = Document{workstation, workstation && listeners_trusted};
  return replaced_untrusted;
}

void DocumentTrust::distrust(std::string_view webview) {
  if (auto it = m_documents.find(webview); it != m_documents.end())
    it->second.trusted = false;
}

void DocumentTrust::forget(std::string_view webview) {
  if (auto it = m_documents.find(webview); it != m_documents.end())
    m_documents.erase(it);
}

bool DocumentTrust::admits(std::string_view webview, std::string_view origin) const {
  if (!is_workstation_origin(origin))
    return false;
  const auto it = m_documents.find(webview);
  return it != m_documents.end() && it->second.workstation && it->second.trusted;
}

}  // namespace velmora::bridge
