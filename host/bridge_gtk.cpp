#include <gio/gio.h>
#include <libsoup/soup.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "host/app_state.h"
#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/channel.h"
#include "host/json_input.h"
#include "host/ui_thread.h"

// The transport of page calls: POST velmora-bridge://localhost/<command>
// with the JSON arguments as the body. Who calls is read from what the
// engine says, never from the page: the Origin header (set by the engine,
// not forgeable by script) and the web view that made the request.

namespace velmora::host {

extern const std::string_view kPageApiScript;

namespace {

constexpr const char* kRunKeyHeader = "Velmora-Run-Key";
constexpr const char* kCallHeader = "Velmora-Call";

struct BridgeCall {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string origin;
};

void finish(const BridgeCall& call, guint status, std::string body, const char* content_type) {
  auto* owned = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every caller is of another origin than the bridge scheme, so the page
  // can read its answer (and its refusal) only with its origin echoed.
  if (!call.origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", call.origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(call.request.get(), response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void reply(const BridgeCall& call, CommandReply result) {
  if (result.has_value())
    finish(call, 200, std::move(result->text), "application/json");
  else
    finish(call, 400, std::move(result.error()), "text/plain; charset=utf-8");
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream)
    return body;
  char buffer[16384];
  for (;;) {
    const gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0)
      break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return body;
}

std::string percent_decoded(const char* path) {
  char* decoded = g_uri_unescape_string(path, nullptr);
  std::string text = decoded ? decoded : "";
  g_free(decoded);
  return text;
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
    finish(*call, 400, "invalid channel id", "text/plain; charset=utf-8");
    return;
  }
  auto pending = call;
  auto started = window.channels->fetch(
      id->get<std::uint64_t>(), call->origin, [pending](std::string batch) mutable {
        // Messages may be sent from any thread; requests finish on ours.
        post_to_ui([pending, batch = std::move(batch)]() mutable {
          finish(*pending, 200, std::move(batch), "application/json");
        });
      });
  if (!started.has_value())
    finish(*call, 400, started.error(), "text/plain; charset=utf-8");
}

void on_bridge_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto& state = *static_cast<App::State*>(user_data);
  g_object_ref(request);
  auto shared = std::make_shared<BridgeCall>(GObjectPtr<WebKitURISchemeRequest>(request));
  BridgeCall& call = *shared;

  // No preflight ever reaches a custom scheme, so nothing below may run for
  // a request a page could make without script (a link, an image, a form
  // GET): only POSTs with an engine-set Origin go on.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // An opaque origin ("null": sandboxed frames, data: documents) says
  // nothing about who is calling.
  if (method == nullptr || std::string_view(method) != "POST" || origin == nullptr ||
      *origin == '\0' || std::string_view(origin) == "null") {
    finish(call, 403, "the command bridge takes only POST requests with an origin",
           "text/plain; charset=utf-8");
    return;
  }
  call.origin = origin;
  const char* key = soup_message_headers_get_one(headers, kRunKeyHeader);
  const char* call_id = soup_message_headers_get_one(headers, kCallHeader);
  if (key == nullptr || state.bridge_key != key || call_id == nullptr || *call_id == '\0') {
    finish(call, 403, "the request does not come from the page bridge",
           "text/plain; charset=utf-8");
    return;
  }
  NativeWindow* window = window_of(state, webkit_uri_scheme_request_get_web_view(request));
  if (window == nullptr) {
    finish(call, 403, "the request comes from no window of this program",
           "text/plain; charset=utf-8");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string command = percent_decoded(path ? path : "");
  while (!command.empty() && command.front() == '/') command.erase(0, 1);
  auto args = parse_json(read_body(request));
  if (!args.has_value()) {
    finish(call, 400,
           fmt::format("invalid arguments for command `{}`: {}", command, args.error().message),
           "text/plain; charset=utf-8");
    return;
  }
  if (command == kChannelFetchKey) {
    fetch_channel(*window, shared, *args);
    return;
  }

  Invocation invocation{window->label, window->label, call.origin, std::move(command),
                        std::move(*args)};
  const bool granted =
      state.permission_check && state.permission_check(invocation) == Permission::Granted;
  if (!granted) {
    finish(call, 400, refusal_text(invocation.key), "text/plain; charset=utf-8");
    return;
  }
  state.app->invoke(std::move(invocation),
                    [shared](CommandReply result) { reply(*shared, std::move(result)); });
}

std::string make_run_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", source());
  return key;
}

std::string page_api_script(const std::string& run_key) {
  std::string script(kPageApiScript);
  const auto replace = [&script](std::string_view placeholder, std::string_view value) {
    const std::size_t at = script.find(placeholder);
    if (at != std::string::npos)
      script.replace(at, placeholder.size(), value);
  };
  replace("@VELMORA_RUN_KEY@", run_key);
  replace("@VELMORA_BRIDGE_URL@", std::string(kBridgeScheme) + "://localhost/");
  replace("@VELMORA_CHANNEL_FETCH_KEY@", kChannelFetchKey);
  return script;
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
  const std::string script = page_api_script(window.state->bridge_key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.webview);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace velmora::host
