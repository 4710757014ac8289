#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/bridge_request.h"
#include "host/channel.h"
#include "host/clearing.h"
#include "host/direct_read.h"
#include "host/ui_thread.h"

// The transport of page calls: POST velmora-bridge://localhost/<command>
// with the JSON arguments as the body. Who calls is read from what the
// engine says, never from the page: the Origin header (set by the engine,
// not forgeable by script) and the web view that made the request.

namespace velmora::host {

extern const std::string_view kPageApiScript;

namespace {

struct BridgeCall {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string origin;
};

void finish(const BridgeCall& call, HttpAnswer answer) {
  finish_with_answer(call.request.get(), std::move(answer));
}

// Read only for a call the permission check has let through, and no
// further than the bound: the rest of a larger body is never read.
CommandBody read_body(WebKitURISchemeRequest* request) {
  CommandBody body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream)
    return body;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const gssize got =
        g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, nullptr);
    if (got <= 0 || !body.add(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      break;
  }
  return body;
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const std::string_view name) {
  const char* value =
      headers ? soup_message_headers_get_one(headers, std::string(name).c_str()) : nullptr;
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

NativeWindow* window_of(App::State& state, WebKitWebView* webview) {
  for (const auto& window : state.windows) {
    if (window->webview == webview)
      return window.get();
  }
  return nullptr;
}

// The internal fetch of a channel's messages; answered when one arrives.
void fetch_channel(NativeWindow& window, const std::shared_ptr<BridgeCall>& call,
                   const nlohmann::json& args) {
  const auto id = args.is_object() ? args.find("id") : args.end();
  if (!args.is_object() || id == args.end() || !id->is_number_unsigned()) {
    finish(*call, answer_error(400, "invalid channel id", call->origin));
    return;
  }
  auto pending = call;
  auto started = window.channels->fetch(
      id->get<std::uint64_t>(), call->origin, [pending](std::string batch) mutable {
        // Messages may be sent from any thread; requests finish on ours.
        post_to_ui([pending, batch = std::move(batch)]() mutable {
          finish(*pending, answer_reply(JsonText{std::move(batch)}, pending->origin));
        });
      });
  if (!started.has_value())
    finish(*call, answer_error(400, started.error(), call->origin));
}

void on_bridge_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto& state = *static_cast<App::State*>(user_data);
  g_object_ref(request);
  auto shared = std::make_shared<BridgeCall>(GObjectPtr<WebKitURISchemeRequest>(request));
  BridgeCall& call = *shared;

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  NativeWindow* window = window_of(state, webkit_uri_scheme_request_get_web_view(request));
  auto screened = screen_bridge_request(
      BridgeRequest{method ? method : "", header(headers, "Origin"), header(headers, kRunKeyHeader),
                    header(headers, kCallHeader), path ? path : "", window != nullptr},
      state.bridge_key);
  if (!screened.has_value()) {
    finish(call, std::move(screened.error()));
    return;
  }
  call.origin = screened->origin;
  auto admitted =
      admit_bridge_call(std::move(*screened), window->label, window->label, state.permission_check);
  if (!admitted.has_value()) {
    finish(call, std::move(admitted.error()));
    return;
  }
  auto action = read_bridge_args(std::move(*admitted), read_body(request));
  if (!action.has_value()) {
    finish(call, std::move(action.error()));
    return;
  }
  if (auto* fetch = std::get_if<ChannelFetch>(&*action)) {
    fetch_channel(*window, shared, fetch->args);
    return;
  }
  auto& invocation = std::get<Invocation>(*action);
  // The page asks for a file's bytes in its own memory; the extension in its
  // process puts them there (direct_read_gtk.cpp).
  invocation.deliver_files =
      deliver_to(header(headers, kDeliverHeader).value_or("")) == DeliverTo::Page &&
      can_deliver_files(state, *window);
  const std::string call_id(header(headers, kCallHeader).value_or(""));
  state.app->invoke(std::move(invocation),
                    [shared, &state, label = window->label, call_id](CommandReply result) {
                      auto answer = [shared](CommandReply reply) {
                        finish(*shared, answer_reply(std::move(reply), shared->origin));
                      };
                      if (!result.has_value() || !std::holds_alternative<ReplyFile>(*result)) {
                        answer(std::move(result));
                        return;
                      }
                      if (NativeWindow* caller = state.find(label)) {
                        deliver_file(state, *caller, DeliverTo::Page, call_id, shared->origin,
                                     std::move(std::get<ReplyFile>(*result)), std::move(answer));
                      }
                      // Else the web view has gone, and its call with it; the file closes here.
                    });
}

// The program hears of each new document before any of its calls can
// arrive: the engine reports the commit before the document's scripts run.
// A document the program refuses gives way at once to its refusal page.
void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer user_data) {
  if (event != WEBKIT_LOAD_COMMITTED)
    return;
  auto& window = *static_cast<NativeWindow*>(user_data);
  const auto& committed = window.state->page_guard.document_committed;
  if (!committed)
    return;
  const char* uri = webkit_web_view_get_uri(webview);
  // The engine's error page is no document of the address it names: it is
  // judged as one of no origin, so a failed load of the workstation page
  // (its backend gone) is not taken for a page served by someone else.
  const bool error_page = std::exchange(window.error_page_next, false);
  const CommitVerdict verdict =
      committed(DocumentCommit{window.label, window.label, error_page || !uri ? "" : uri});
  if (verdict != CommitVerdict::Show)
    show_refusal(window, verdict);
}

// The engine shows its error page for a load that failed before its commit,
// unless it was cancelled, stopped by a policy decision or handed to a plugin.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                        gpointer user_data) {
  const bool no_error_page =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  if (event == WEBKIT_LOAD_STARTED && !no_error_page)
    static_cast<NativeWindow*>(user_data)->error_page_next = true;
  return FALSE;
}

std::string make_run_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", source());
  return key;
}

// The asset origin and the program's page origins: the pages that get the API.
std::vector<std::string> own_origins(const App::State& state) {
  std::vector<std::string> origins{std::string(kAssetOrigin)};
  origins.insert(origins.end(), state.page_guard.page_origins.begin(),
                 state.page_guard.page_origins.end());
  return origins;
}

// "scheme://host/*" for an origin: the engine's URL patterns have no port.
std::string url_pattern(std::string_view origin) {
  const std::size_t host = origin.find("://");
  const std::size_t port = origin.find(':', host == std::string_view::npos ? 0 : host + 3);
  return std::string(origin.substr(0, port)) + "/*";
}

std::string page_api_script(const App::State& state) {
  return page_api_with(kPageApiScript, state.bridge_key, state.page_guard.page_origins);
}

}  // namespace

void register_bridge(App::State& state) {
  state.bridge_key = make_run_key();
  const std::string scheme(kBridgeScheme);
  webkit_web_context_register_uri_scheme(state.context.get(), scheme.c_str(), on_bridge_request,
                                         &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context.get());
  // The asset pages are a secure context; without this their calls would be
  // blocked as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void attach_page_api(NativeWindow& window) {
  const std::string script = page_api_script(*window.state);
  // Only pages and frames that can use the API get it (and with it the
  // run's key): the asset origin's and the program's page origins. The
  // engine matches scheme and host; the script itself checks the port.
  std::vector<std::string> patterns;
  for (const std::string& origin : own_origins(*window.state)) {
    std::string pattern = url_pattern(origin);
    if (std::ranges::find(patterns, pattern) == patterns.end())
      patterns.push_back(std::move(pattern));
  }
  std::vector<const char*> allow_list;
  for (const std::string& pattern : patterns) allow_list.push_back(pattern.c_str());
  allow_list.push_back(nullptr);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.webview);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // A page restored from the back/forward cache is the same document, not a
  // new one, yet the engine reports it as a new commit: with none kept, a
  // document refused once never comes back to be judged again.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(window.webview), FALSE);
  g_signal_connect(window.webview, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(window.webview, "load-failed", G_CALLBACK(on_load_failed), &window);
}

}  // namespace velmora::host
