#pragma once

// The shell's own origin for compiled-in pages. Every check that asks "is this
// page one of ours?" compares against kAssetOrigin, so it is defined here once.
//
// WebKitGTK cannot intercept http for a host of our choosing, so the origin is
// a custom scheme with a "localhost" host: `velmora://localhost` is a secure
// context and every path under it is answered by AppConfig::assets.

#include <string>
#include <string_view>

namespace velmora::host {

inline constexpr std::string_view kAssetScheme = "velmora";
inline constexpr std::string_view kAssetOrigin = "velmora://localhost";

// Scheme of the page command bridge (`velmora-bridge://localhost/<command>`).
// Pages of either scheme with host "localhost" are the shell's own.
inline constexpr std::string_view kBridgeScheme = "velmora-bridge";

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
