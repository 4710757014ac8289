#pragma once

// Absolute URLs, parsed by libcurl's URL API so that what the program checks
// is exactly what the HTTP client will later request.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::update {

class Url {
 public:
  // Accepts only absolute URLs with a scheme and a host. The error text is the
  // URL parser's own message (curl_url_strerror), e.g. "No host part in the URL".
  [[nodiscard]] static Result<Url> parse(std::string_view text);

  // The URL as the parser writes it back (scheme in lower case).
  [[nodiscard]] const std::string& text() const { return m_text; }
  [[nodiscard]] const std::string& scheme() const { return m_scheme; }
  [[nodiscard]] const std::string& host() const { return m_host; }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string m_text;
  std::string m_scheme;
  std::string m_host;
};

}  // namespace velmora::update
