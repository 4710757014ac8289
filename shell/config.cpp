/*
 * Turns the constants of config.h and the build's update settings into the record used at
 * start-up. build_record() parses the development address and the version first, so a bad one
 * stops it before the window, icon and plug-in parts are made. build_config() then moves out the
 * application part and lets the rest go. Page requests reach serve_asset() through the callback
 * stored in that part.
 */
#include "shell/config.h"

#include "icons/app_icon.h"
#include "shell/asset_table.h"
#include "update/build_facts.h"

namespace velmora::shell {

namespace {

host::WindowConfig main_window() {
  host::WindowConfig config;
  host::WindowSettings& w = config.window;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = "index.html";
  w.title = std::string(kWindowTitle);
  // Keep the size at or above the minimum set next: 1600 by 1000 against 1100 by 700.
  w.width = 1600.0;
  w.height = 1000.0;
  w.min_width = 1100.0;
  w.min_height = 700.0;
  w.center = false;
  w.maximized = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = w.focusable = true;
  w.fullscreen = false;
  w.transparent = false;
  w.shadow = true;
  w.always_on_top = w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.content_protected = false;

  host::WebViewSettings& v = config.webview;
  v.additional_browser_args = std::string(kBrowserArgs);
  v.drag_drop_enabled = true;
  v.zoom_hotkeys_enabled = false;
  v.incognito = false;
  v.browser_extensions_enabled = false;
  v.use_https_scheme = false;
  v.javascript_disabled = false;
  v.general_autofill_enabled = true;
  return config;
}

// The updater's section comes from the build's configuration
// (VELMORA_UPDATE_ENDPOINTS, VELMORA_UPDATE_PUBKEY, VELMORA_UPDATE_ALLOW_HTTP);
// by default the two release endpoints and the release key, https only.
nlohmann::json plugin_settings() {
  nlohmann::json endpoints = nlohmann::json::array();
  const std::string_view joined = VELMORA_UPDATE_ENDPOINTS;  // separated by blanks
  std::size_t start = 0;
  // For "a  b", with two blanks, start goes 0, 2, 3: the empty piece at 2 is skipped. The last
  // piece runs to the end of the text, after which start is 5, past the length of 4, and the loop
  // stops.
  while (start < joined.size()) {
    std::size_t end = joined.find(' ', start);
    if (end == std::string_view::npos)
      end = joined.size();
    if (end > start)
      endpoints.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  nlohmann::json updater = {{"endpoints", endpoints}, {"pubkey", VELMORA_UPDATE_PUBKEY}};
  // Without plain HTTP the key is left out, not set to false.
  if (VELMORA_UPDATE_ALLOW_HTTP)
    updater["dangerousInsecureTransportProtocol"] = true;
  return {{"updater", updater}};
}

}  // namespace

Result<Record> build_record() {
  auto dev_url = update::Url::parse(kDevUrl);
  if (!dev_url.has_value())
    return fail("invalid development address: " + dev_url.error().message);
  // The parsed form goes into the record; the application part gets the same constant as text, by
  // then known to parse.
  auto version = update::parse_version(kVersion);
  if (!version.has_value())
    return fail("invalid version: " + version.error().message);

  Record record{.app = {},
                .version = std::move(*version),
                .build = {std::move(*dev_url), std::string(kFrontendDist)},
                .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico"}};
  host::AppConfig& app = record.app;
  app.product_name = std::string(kProductName);
  app.version = std::string(kVersion);
  app.identifier = std::string(kIdentifier);
  app.windows.push_back(main_window());
  app.assets = [](std::string_view path) { return serve_asset(path); };
  app.icon_png = icons::app_icon_png();
  // The kind the packaging step wrote into this executable's marker.
  app.bundle_type = std::string(update::compiled_installer_kind());
  app.plugins = plugin_settings();
  return record;
}

Result<host::AppConfig> build_config() {
  auto record = build_record();
  if (!record.has_value())
    return fail(record.error());
  // The record is local and about to be destroyed, so its application part is moved out, not
  // copied.
  return std::move(record->app);
}

}  // namespace velmora::shell
