// The page command bridge on the Edge web view: requests to the bridge
// origin arrive through WebResourceRequested. The caller is what the engine
// says: the Origin header it set and the web view whose event fired. Every
// decision (refusals, preflights, the permission check, the answer and its
// headers) is bridge_request.h's; this file only reads the request out of
// the engine and writes the answer back.

#include <random>

#include <fmt/format.h>

#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/bridge_request.h"
#include "host/engine_win32.h"
#include "host/ui_thread.h"
#include "logging/log.h"

namespace velmora::host {

extern const std::string_view kPageApiScript;

namespace {

std::optional<std::string> header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  BOOL present = FALSE;
  if (headers == nullptr || FAILED(headers->Contains(name, &present)) || !present)
    return std::nullopt;
  CoTaskString value;
  if (FAILED(headers->GetHeader(name, value.out())))
    return std::nullopt;
  return value.utf8();
}

std::string read_all(IStream* stream) {
  std::string body;
  if (stream == nullptr)
    return body;
  char buffer[16384];
  for (;;) {
    ULONG got = 0;
    const HRESULT read = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(read) || got == 0)
      break;
    body.append(buffer, got);
  }
  return body;
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  return std::string_view(*text);
}

// An answer that comes later (a command on the worker pool, a channel
// waiting for a message): the event's deferral keeps the request open.
class LaterAnswer {
 public:
  LaterAnswer(App::State& state, ICoreWebView2WebResourceRequestedEventArgs* args)
      : m_state(&state), m_args(args) {
    if (FAILED(args->GetDeferral(m_deferral.GetAddressOf())))
      m_deferral.Reset();
  }
  void send(const HttpAnswer& answer) const {
    respond(*m_state, m_args.Get(), answer);
    if (m_deferral)
      m_deferral->Complete();
  }

 private:
  App::State* m_state;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> m_args;
  ComPtr<ICoreWebView2Deferral> m_deferral;
};

void fetch_channel(App::State& state, NativeWindow& window,
                   ICoreWebView2WebResourceRequestedEventArgs* args, const ChannelFetch& fetch) {
  const auto id = fetch.args.is_object() ? fetch.args.find("id") : fetch.args.end();
  if (!fetch.args.is_object() || id == fetch.args.end() || !id->is_number_unsigned()) {
    respond(state, args, answer_error(400, "invalid channel id", fetch.origin));
    return;
  }
  auto later = std::make_shared<LaterAnswer>(state, args);
  auto started =
      window.channels->fetch(id->get<std::uint64_t>(), fetch.origin,
                             [later, origin = fetch.origin](std::string batch) mutable {
                               // Messages may be sent from any thread; requests are answered on
                               // ours.
                               post_to_ui([later, origin, batch = std::move(batch)]() mutable {
                                 later->send(answer_reply(JsonText{std::move(batch)}, origin));
                               });
                             });
  if (!started.has_value())
    later->send(answer_error(400, started.error(), fetch.origin));
}

std::string make_run_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", source());
  return key;
}

}  // namespace

void serve_bridge_request(App::State& state, NativeWindow& window, ICoreWebView2* sender,
                          ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request)
    return;
  CoTaskString method;
  CoTaskString uri;
  request->get_Method(method.out());
  request->get_Uri(uri.out());
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.GetAddressOf());
  const std::string method_text = method.utf8();
  const std::string url = uri.utf8();
  const auto origin = header(headers.Get(), L"Origin");
  const auto run_key = header(headers.Get(), widen(kRunKeyHeader).c_str());
  const auto call_id = header(headers.Get(), widen(kCallHeader).c_str());

  const BridgeRequest facts{
      .method = method_text,
      .origin = as_view(origin),
      .run_key = as_view(run_key),
      .call_id = as_view(call_id),
      .path = path_under(url, kBridgeOrigin).value_or(std::string_view()),
      // The web view whose event fired; nothing the page sent says otherwise.
      .from_program_webview = sender != nullptr && sender == window.webview.Get(),
  };
  auto screened = screen_bridge_request(facts, state.bridge_key);
  if (!screened.has_value()) {
    respond(state, args, screened.error());
    return;
  }
  const std::string caller = screened->origin;
  ComPtr<IStream> content;
  request->get_Content(content.GetAddressOf());
  auto action = decide_bridge_call(std::move(*screened), window.label, window.label,
                                   read_all(content.Get()), state.permission_check);
  if (!action.has_value()) {
    respond(state, args, action.error());
    return;
  }
  if (auto* fetch = std::get_if<ChannelFetch>(&*action)) {
    fetch_channel(state, window, args, *fetch);
    return;
  }
  auto later = std::make_shared<LaterAnswer>(state, args);
  state.app->invoke(std::move(std::get<Invocation>(*action)), [later, caller](CommandReply reply) {
    later->send(answer_reply(std::move(reply), caller));
  });
}

std::string page_api_script(const App::State& state) {
  return page_api_with(kPageApiScript, state.bridge_key, state.page_guard.page_origins);
}

void register_bridge(App::State& state) {
  state.bridge_key = make_run_key();
}

void attach_page_api(NativeWindow& window) {
  if (!window.webview)
    return;
  // Every document and frame gets it at its start, before its own scripts.
  const std::string script = page_api_script(*window.state);
  const HRESULT added =
      window.webview->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
  if (FAILED(added)) {
    VLOG_ERROR("app_lib", "{}",
               hresult_error("AddScriptToExecuteOnDocumentCreated", added).message);
  }
}

}  // namespace velmora::host
