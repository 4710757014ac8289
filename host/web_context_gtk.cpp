#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/bridge_request.h"
#include "host/clearing.h"
#include "logging/log.h"
#include "platform/known_folders.h"

namespace velmora::host {
namespace {

// The engine's view of an asset's bytes, which it then owns.
GBytes* take_bytes(std::vector<std::uint8_t>&& content) {
  auto* bytes = new std::vector<std::uint8_t>(std::move(content));
  return g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, bytes);
}

void answer(App::State& state, WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish_with_answer(request, answer_asset(state.config.assets, path ? path : "/"));
}

// No request comes before setup has returned: web views are navigated only
// after it.
void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
  answer(*static_cast<App::State*>(user_data), request);
}

// The charset parameter of a content type, "UTF-8" when it names none.
std::string charset(std::string_view content_type) {
  const auto at = content_type.find("charset=");
  if (at == std::string_view::npos)
    return "UTF-8";
  std::string_view value = content_type.substr(at + 8);
  value = value.substr(0, value.find(';'));
  return std::string(value);
}

// Browsing data the user keeps (cookies, local storage, IndexedDB) lives in
// the identifier's data folder so it outlives the run; the engine's caches,
// which may be thrown away at any time, in the identifier's cache folder,
// where backups and clean-up tools expect them. A data folder the record
// names keeps both. Without those folders, the engine's default.
GObjectPtr<WebKitWebsiteDataManager> data_manager(const AppConfig& config,
                                                  const WebViewSettings& webview) {
  if (webview.incognito) {
    return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  }
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  if (webview.data_directory) {
    data_dir = *webview.data_directory;
    cache_dir = data_dir / "cache";
  } else {
    auto data_root = platform::local_app_data_dir();
    auto cache_root = platform::known_folder(platform::KnownFolder::Cache);
    if (!data_root.has_value() || !cache_root.has_value()) {
      VLOG_ERROR("app_lib", "Failed to resolve the local app data and cache folders: {}",
                 (data_root.has_value() ? cache_root.error() : data_root.error()).message);
      return GObjectPtr<WebKitWebsiteDataManager>(static_cast<WebKitWebsiteDataManager*>(
          g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, nullptr)));
    }
    data_dir = *data_root / config.identifier;
    cache_dir = *cache_root / config.identifier;
  }
  return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
}

// What a page served by someone else's listener could leave behind for a
// later page of the same origin to run: answers in the HTTP cache, service
// workers and the caches they fill. Cookies, local storage and IndexedDB are
// the user's and stay.
constexpr auto kPlantableData = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE |
    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);

// The engine files website data by host name, not by origin: "localhost"
// for http://localhost:3780.
std::string host_of(std::string_view origin) {
  const std::size_t start = origin.find("://");
  if (start == std::string_view::npos)
    return {};
  std::string_view host = origin.substr(start + 3);
  if (host.starts_with('['))
    return std::string(host.substr(1, host.find(']') - 1));
  return std::string(host.substr(0, host.find_first_of(":/")));
}

void open_now(NativeWindow& window, std::string_view url);

// A cancelled call means the state has gone: nothing of it may be touched.
enum class Outcome { Done, Failed, Gone };
Outcome outcome_of(GError* error) {
  if (error == nullptr)
    return Outcome::Done;
  const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (!gone)
    VLOG_WARN("app_lib", "Failed to clear the cached pages of the backend: {}", error->message);
  g_error_free(error);
  return gone ? Outcome::Gone : Outcome::Failed;
}

void on_removed(GObject* source, GAsyncResult* result, gpointer user_data) {
  GError* error = nullptr;
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  const Outcome outcome = outcome_of(error);
  if (outcome != Outcome::Gone)
    clearing_done(*static_cast<App::State*>(user_data), outcome == Outcome::Done);
}

void on_fetched(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* records = webkit_website_data_manager_fetch_finish(manager, result, &error);
  const Outcome outcome = outcome_of(error);
  if (outcome == Outcome::Gone)
    return;
  auto& state = *static_cast<App::State*>(user_data);
  if (outcome == Outcome::Failed) {
    clearing_done(state, false);
    return;
  }
  std::vector<std::string> hosts;
  for (const std::string& origin : state.page_guard.page_origins) hosts.push_back(host_of(origin));
  GList* guarded = nullptr;
  for (GList* item = records; item != nullptr; item = item->next) {
    auto* record = static_cast<WebKitWebsiteData*>(item->data);
    const char* name = webkit_website_data_get_name(record);
    if (name && std::ranges::find(hosts, std::string_view(name)) != hosts.end())
      guarded = g_list_prepend(guarded, record);
  }
  if (guarded == nullptr) {
    clearing_done(state, true);
  } else {
    // The engine reads the list before this call returns.
    webkit_website_data_manager_remove(manager, kPlantableData, guarded, state.clear_cancel.get(),
                                       on_removed, &state);
    g_list_free(guarded);
  }
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

void start_clearing(App::State& state) {
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(state.context.get());
  webkit_website_data_manager_fetch(manager, kPlantableData, state.clear_cancel.get(), on_fetched,
                                    &state);
}

void finish_with_answer(WebKitURISchemeRequest* request, HttpAnswer answer) {
  auto* owned = new std::string(std::move(answer.body));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  if (!answer.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The engine keeps the content type above for itself; a page reads the
    // answer's type (bytes or JSON) from this header.
    if (!answer.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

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
  load_web_process_extension(state);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme.c_str(), on_asset_request,
                                         &state, nullptr);
  register_bridge(state);

  state.clear_cancel.reset(g_cancellable_new());
  std::optional<std::filesystem::path> marker;
  if (const gchar* base = webkit_website_data_manager_get_base_data_directory(manager.get());
      base != nullptr && !webkit_website_data_manager_is_ephemeral(manager.get()))
    marker = std::filesystem::path(base) / kClearingMarkerName;
  connect_clearing(state, std::move(marker));
  return {};
}

void open_start_page(App::State& state, NativeWindow& window, std::string_view url) {
  // The start-up clearing, when an earlier run left its marker, starts here,
  // with the loop running and the web view made (the data manager cannot be
  // asked earlier). The start page is compiled in and shows meanwhile; its
  // hand-over to the backend waits for the clearing (hold_guarded_navigations).
  begin_startup_clearing(state);
  open_now(window, url);
}

namespace {

// While a start-up clearing runs, the only document is the start
// page, which frames nothing, so a navigation to a guarded origin is the
// window's own (the engine does not say which frame navigates).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto& window = *static_cast<NativeWindow*>(user_data);
  if (!window.state->clearing_gate.closed())
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (window.state->clearing_gate.admit(window.label, uri ? uri : ""))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void hold_guarded_navigations(NativeWindow& window) {
  g_signal_connect(window.webview, "decide-policy", G_CALLBACK(on_decide_policy), &window);
}

namespace {

void open_now(NativeWindow& window, std::string_view url) {
  App::State& state = *window.state;
  // An asset page travels with the navigation rather than being asked back
  // through the scheme handler: that request waits for this thread, which is
  // busy with the window's first frames just then (about 100 ms at start-up).
  // The document's address, and so its origin, is the asset URL all the same;
  // a reload asks the scheme handler as any other request does.
  const std::string prefix = std::string(kAssetOrigin) + "/";
  if (url.starts_with(prefix) && state.config.assets) {
    std::string_view path = url.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    auto asset = state.config.assets(path);
    if (asset.has_value()) {
      const std::string_view type = asset->content_type;
      const std::string mime(type.substr(0, type.find(';')));
      GBytes* data = take_bytes(std::move(asset->bytes));
      const std::string address(url);
      webkit_web_view_load_bytes(window.webview, data, mime.c_str(), charset(type).c_str(),
                                 address.c_str());
      g_bytes_unref(data);
      return;
    }
  }
  // Anything else, and an asset that does not resolve (the scheme handler
  // then answers with its error page).
  webkit_web_view_load_uri(window.webview, std::string(url).c_str());
}

}  // namespace

}  // namespace velmora::host
