#pragma once

// The shell's own origins: the one of compiled-in pages and the one of the
// page command bridge. Every check that asks "is this page one of ours?"
// compares against these, so they are defined here once.
//
// Each web engine dictates its form. WebKitGTK cannot intercept http for a
// host of our choosing, so there the origins are custom schemes with host
// "localhost" (`velmora://localhost` is a secure context with no extra
// registration). The Edge web view intercepts any http request, so there they
// are http addresses of our own names under the reserved top-level name
// "localhost", answered in-process and never by the network.

#include <string>
#include <string_view>

namespace velmora::host {

#if defined(_WIN32)
inline constexpr std::string_view kAssetOrigin = "http://velmora.localhost";
inline constexpr std::string_view kBridgeOrigin = "http://velmora-bridge.localhost";
#else
inline constexpr std::string_view kAssetScheme = "velmora";
inline constexpr std::string_view kAssetOrigin = "velmora://localhost";
// `velmora-bridge://localhost/<command>`.
inline constexpr std::string_view kBridgeScheme = "velmora-bridge";
inline constexpr std::string_view kBridgeOrigin = "velmora-bridge://localhost";
#endif

// Name of the DOM CustomEvent a page receives on `window` when files are
// dropped on its web view; `event.detail` is {paths: [...], position: {x, y}}.
inline constexpr std::string_view kDropEventName = "velmora-drag-drop";

// Name of the DOM Event a page receives on `window` when the user asks to
// close its window. While the window's close is held for the page
// (App::hold_close), the window stays open until the page has it closed.
inline constexpr std::string_view kCloseRequestedEventName = "velmora-close-requested";

// The address of a window's first page: an absolute URL stays as it is, an
// asset path ("index.html", "/index.html") is placed under kAssetOrigin.
[[nodiscard]] inline std::string start_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos)
    return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(url);
}

}  // namespace velmora::host
