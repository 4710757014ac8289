/*
 * Splits an origin into views of the caller's text, checks each part, and compares the result with
 * the shell's own two origins. Parsing is strict and all or nothing: no part is repaired or
 * lower-cased, so the text must already be in serialised form. The parts own no storage and must
 * not outlive the string passed in.
 */
#include "bridge/origin.h"

#include <algorithm>

#include "host/asset_origin.h"

namespace velmora::bridge {
namespace {

constexpr unsigned kMaxPort = 65535;

bool is_lower_alpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_lower_alpha(scheme.front()))
    return false;
  return std::ranges::all_of(scheme, [](char c) {
    return is_lower_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool valid_host(std::string_view host) {
  if (host.empty())
    return false;
  // At least one character must stand between the brackets, so "[]" is refused. Only the character
  // set is checked, not the grammar of the address.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return false;
    return std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
  }
  return std::ranges::all_of(
      host, [](char c) { return is_lower_alpha(c) || is_digit(c) || c == '-' || c == '.'; });
}

std::optional<unsigned> parse_port(std::string_view digits) {
  // Five digits at most keeps the sum below 100000, so it cannot overflow before the range check:
  // "65536" is refused there, "123456" already here.
  if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, is_digit))
    return std::nullopt;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > kMaxPort)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<OriginParts> parse_origin(std::string_view origin) {
  constexpr std::string_view kSeparator = "://";
  const auto separator = origin.find(kSeparator);
  if (separator == std::string_view::npos)
    return std::nullopt;
  OriginParts parts;
  parts.scheme = origin.substr(0, separator);
  std::string_view authority = origin.substr(separator + kSeparator.size());
  // An IPv6 host carries colons of its own; the port follows its bracket.
  const auto host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  // No colon means the whole authority is the host. An unclosed bracket such as "[::1" lands here
  // too, and valid_host refuses it for its missing "]".
  if (host_end == std::string_view::npos) {
    parts.host = authority;
  } else if (authority.starts_with('[')) {
    // The brackets stay part of the host: "[::1]:3780" gives "[::1]" and port 3780.
    parts.host = authority.substr(0, host_end + 1);
    authority.remove_prefix(host_end + 1);
    if (!authority.empty()) {
      if (!authority.starts_with(':'))
        return std::nullopt;
      parts.port = parse_port(authority.substr(1));
      if (!parts.port)
        return std::nullopt;
    }
  } else {
    parts.host = authority.substr(0, host_end);
    // A bare trailing colon is refused, because parse_port rejects empty digits; an unset port
    // therefore means none was written.
    parts.port = parse_port(authority.substr(host_end + 1));
    if (!parts.port)
      return std::nullopt;
  }
  if (!valid_scheme(parts.scheme) || !valid_host(parts.host))
    return std::nullopt;
  return parts;
}

namespace {

bool is_own_origin(const OriginParts& caller) {
  for (const std::string_view own : {host::kAssetOrigin, host::kBridgeOrigin}) {
    const auto parts = parse_origin(own);
    // The exact origin only: the shell answers its hosts at no other scheme
    // or port, so a page there is not one of its pages (on WebView2 it would
    // come from whoever listens on loopback, where *.localhost leads).
    if (parts && caller.host == parts->host && caller.scheme == parts->scheme && !caller.port)
      return true;
  }
  return false;
}

}  // namespace

CallOrigin classify_origin(std::string_view origin) {
  const auto parts = parse_origin(origin);
  // "null" ends here for want of "://"; with no URL, there is nothing for a remote pattern to
  // match.
  if (!parts)
    return CallOrigin{OriginKind::Remote, std::nullopt};
  if (is_own_origin(*parts))
    return CallOrigin{OriginKind::Local, std::string(origin) + "/"};
  return CallOrigin{OriginKind::Remote, std::string(origin) + "/"};
}

}  // namespace velmora::bridge
