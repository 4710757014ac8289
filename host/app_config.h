#pragma once

// The configuration record as the window shell consumes it. The shell's own
// values live in shell/config.cpp; this header only says what a record holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace velmora::host {

struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // an asset path ("index.html") or an absolute URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool maximized = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true, focusable = true;
  bool fullscreen = false;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
};

struct WebViewSettings {
  // Chromium-style switches, kept as written; the host maps each to the
  // nearest WebKitGTK setting where one exists.
  std::string additional_browser_args;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
};

struct WindowConfig {
  WindowSettings window;
  WebViewSettings webview;
};

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

// Answers one request of the asset origin by its path; an error means "not found".
using AssetResolver = std::function<Result<Asset>(std::string_view path)>;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The kind of installer this build is shipped in ("nsis", "msi", "deb",
  // ...), as the page asks for it; empty when the build does not know.
  std::string bundle_type;
  std::vector<WindowConfig> windows;
  AssetResolver assets;
  // PNG data of the window icon; empty when there is none.
  std::span<const std::uint8_t> icon_png;
  // Facility settings by facility name.
  nlohmann::json plugins = nlohmann::json::object();
};

}  // namespace velmora::host
