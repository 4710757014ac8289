#pragma once

// Where a page call comes from, judged by the Origin the web engine put on the
// request (never by anything the page itself wrote).
//
// Local means a page the shell serves itself: the asset origin or the bridge
// origin (host/asset_origin.h) exactly: their scheme, their host, no port.
// Everything else is remote, the backend's http://localhost:3780
// and http://127.0.0.1:3780 included. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::bridge {

enum class OriginKind { Local, Remote };

struct CallOrigin {
  OriginKind kind = OriginKind::Remote;
  // The calling URL a remote grant's URL patterns are matched against: the
  // origin followed by "/" (the Origin header carries no path). None when the
  // origin is not a well-formed serialised origin ("null", empty, a path,
  // user info, upper case...): such a caller matches no remote grant.
  std::optional<std::string> url;
};

// The parts of a serialised origin "scheme://host[:port]", as engines write
// it: lower-case scheme and host, an IPv6 host in brackets, a decimal port.
struct OriginParts {
  std::string_view scheme;
  std::string_view host;
  std::optional<unsigned> port;
};

// The parts, or none when `origin` is not of that form.
[[nodiscard]] std::optional<OriginParts> parse_origin(std::string_view origin);

// Another port or scheme of the shell's hosts is not the shell: it serves
// neither, and on WebView2 such an address leads to whoever listens on
// loopback.
[[nodiscard]] CallOrigin classify_origin(std::string_view origin);

}  // namespace velmora::bridge
