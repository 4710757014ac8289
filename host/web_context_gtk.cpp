#include <gio/gio.h>

#include <filesystem>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "logging/log.h"
#include "platform/known_folders.h"

namespace velmora::host {
namespace {

void answer(App::State& state, WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = state.config.assets ? state.config.assets(path ? path : "/")
                                   : Result<Asset>(fail("no assets"));
  if (!asset.has_value()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path ? path : "",
                                asset.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto& state = *static_cast<App::State*>(user_data);
  if (!state.setup_done) {
    g_object_ref(request);
    state.held_requests.emplace_back(request);
    return;
  }
  answer(state, request);
}

// Browsing data (local storage, cookies, cache) lives in the identifier's
// folder so it outlives the run; without that folder the engine's default.
GObjectPtr<WebKitWebsiteDataManager> data_manager(const AppConfig& config,
                                                  const WebViewSettings& webview) {
  if (webview.incognito) {
    return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  }
  std::filesystem::path base;
  if (webview.data_directory) {
    base = *webview.data_directory;
  } else if (auto root = platform::local_app_data_dir(); root.has_value()) {
    base = *root / config.identifier;
  } else {
    VLOG_ERROR("app_lib", "Failed to resolve the local app data folder: {}", root.error().message);
    return GObjectPtr<WebKitWebsiteDataManager>(static_cast<WebKitWebsiteDataManager*>(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, nullptr)));
  }
  const std::string data_dir = base.string();
  const std::string cache_dir = (base / "cache").string();
  return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
}

}  // namespace

Result<void> create_web_context(App::State& state) {
  // One context serves every window; its data settings come from the first
  // window of the record (the record holds exactly one).
  const WebViewSettings defaults;
  const WebViewSettings& webview =
      state.config.windows.empty() ? defaults : state.config.windows.front().webview;
  auto manager = data_manager(state.config, webview);
  if (webview.proxy_url) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(webview.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager.get(),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  state.context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!state.context)
    return fail("unable to create the web context");
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme.c_str(), on_asset_request,
                                         &state, nullptr);
  register_bridge(state);
  return {};
}

void release_held_requests(App::State& state) {
  auto held = std::move(state.held_requests);
  state.held_requests.clear();
  for (auto& request : held) answer(state, request.get());
}

}  // namespace velmora::host
