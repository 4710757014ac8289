#include "host/refusal_page.h"

#include <fmt/format.h>

#include "host/asset_origin.h"

namespace velmora::host {
namespace {

// Everything but the unreserved characters of RFC 3986 is escaped, so the
// value reads back whole with URLSearchParams.
std::string query_value(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
      encoded += c;
    else
      encoded += fmt::format("%{:02X}", byte);
  }
  return encoded;
}

}  // namespace

std::string refusal_page_address(CommitVerdict verdict, const Result<std::filesystem::path>& log) {
  const char* why = verdict == CommitVerdict::RefusedOtherUser ? "other-user" : "unverified";
  std::string address = start_url("index.html") + "?refused=" + why;
  if (log.has_value())
    address += "&log=" + query_value(log->string());
  return address;
}

}  // namespace velmora::host
