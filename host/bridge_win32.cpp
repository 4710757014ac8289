// The page command bridge on the Edge web view: requests to the bridge
// origin arrive through WebResourceRequested. The caller is what the engine
// says: the Origin header it set and the web view whose event fired. Every
// decision (refusals, preflights, the permission check, the answer and its
// headers) is bridge_request.h's; this file only reads the request out of
// the engine and writes the answer back.

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/bridge_request.h"
#include "host/direct_read.h"
#include "host/engine.h"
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

// Read only for a call the permission check has let through, and no
// further than the bound: the rest of a larger body is never read.
CommandBody read_body(IStream* stream) {
  CommandBody body;
  if (stream == nullptr)
    return body;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ULONG got = 0;
    const HRESULT read = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
    if (FAILED(read) || got == 0 || !body.add(std::string_view(buffer.data(), got)))
      break;
  }
  return body;
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  return std::string_view(*text);
}

// An answer that comes later (a command on the worker pool, a channel
// waiting for a message): the event's deferral keeps the request open. It
// holds engine objects, so it is made, sent and let go on the UI thread
// only; other threads only move it along.
class LaterAnswer {
 public:
  // Null when the engine gives no deferral: the request is then answered at
  // once with an error, since one left open would go to the network.
  static std::unique_ptr<LaterAnswer> take(App::State& state,
                                           ICoreWebView2WebResourceRequestedEventArgs* args,
                                           std::string_view origin) {
    ComPtr<ICoreWebView2Deferral> deferral;
    const HRESULT taken = args->GetDeferral(deferral.GetAddressOf());
    if (FAILED(taken) || !deferral) {
      log_engine_error(hresult_error("GetDeferral", FAILED(taken) ? taken : E_POINTER));
      respond(state, args, answer_error(503, "the call could not be held open", origin));
      return nullptr;
    }
    return std::unique_ptr<LaterAnswer>(new LaterAnswer(state, args, std::move(deferral)));
  }
  void send(HttpAnswer answer) const {
    respond(*m_state, m_args.Get(), std::move(answer));
    m_deferral->Complete();
  }

 private:
  LaterAnswer(App::State& state, ICoreWebView2WebResourceRequestedEventArgs* args,
              ComPtr<ICoreWebView2Deferral> deferral)
      : m_state(&state), m_args(args), m_deferral(std::move(deferral)) {}

  App::State* m_state;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> m_args;
  ComPtr<ICoreWebView2Deferral> m_deferral;
};

// Keeps a LaterAnswer for a callback that may run, or be dropped, on any
// thread: the answer is handed to the UI thread either way, where it is sent
// (or, unsent, let go).
class HeldAnswer {
 public:
  explicit HeldAnswer(std::unique_ptr<LaterAnswer> later) : m_later(std::move(later)) {}
  HeldAnswer(HeldAnswer&&) = default;
  HeldAnswer& operator=(HeldAnswer&&) = delete;
  HeldAnswer(const HeldAnswer&) = delete;
  ~HeldAnswer() {
    if (m_later)
      post_to_ui([later = std::move(m_later)] {});
  }
  // Posts the answer made by `make` (run on the UI thread) to be sent there.
  void send_on_ui(std::move_only_function<HttpAnswer()> make) {
    post_to_ui([later = std::move(m_later), make = std::move(make)]() mutable {
      if (later)
        later->send(make());
    });
  }

 private:
  std::unique_ptr<LaterAnswer> m_later;
};

void fetch_channel(App::State& state, NativeWindow& window,
                   ICoreWebView2WebResourceRequestedEventArgs* args, const ChannelFetch& fetch) {
  const auto id = fetch.args.is_object() ? fetch.args.find("id") : fetch.args.end();
  if (!fetch.args.is_object() || id == fetch.args.end() || !id->is_number_unsigned()) {
    respond(state, args, answer_error(400, "invalid channel id", fetch.origin));
    return;
  }
  auto later = LaterAnswer::take(state, args, fetch.origin);
  if (!later)
    return;
  // Messages may be sent from any thread: the deliver function only moves
  // the held answer into a task of the UI thread, where it is sent.
  auto held = std::make_shared<std::optional<HeldAnswer>>(std::in_place, std::move(later));
  auto started =
      window.channels->fetch(id->get<std::uint64_t>(), fetch.origin,
                             [held, origin = fetch.origin](std::string batch) mutable {
                               if (!held->has_value())
                                 return;
                               HeldAnswer answer = std::move(**held);
                               held->reset();
                               answer.send_on_ui([origin, batch = std::move(batch)]() mutable {
                                 return answer_reply(JsonText{std::move(batch)}, origin);
                               });
                             });
  if (!started.has_value() && held->has_value()) {
    HeldAnswer answer = std::move(**held);
    held->reset();
    answer.send_on_ui([origin = fetch.origin, text = started.error()]() mutable {
      return answer_error(400, std::move(text), origin);
    });
  }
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
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request) {
    respond(state, args, answer_error(500, "the request could not be read", ""));
    return;
  }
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

  // A worker's request is reported by a web view's event too, but no window
  // of the program sent it.
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source{};
  auto with_source = query<ICoreWebView2WebResourceRequestedEventArgs2>(
      args, IID_ICoreWebView2WebResourceRequestedEventArgs2);
  const bool from_document = with_source &&
                             SUCCEEDED(with_source->get_RequestedSourceKind(&source)) &&
                             source == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  const BridgeRequest facts{
      .method = method_text,
      .origin = as_view(origin),
      .run_key = as_view(run_key),
      .call_id = as_view(call_id),
      .path = path_under(url, kBridgeOrigin).value_or(std::string_view()),
      // The web view whose event fired; nothing the page sent says otherwise.
      .from_program_webview = sender != nullptr && sender == window.webview.Get(),
      .from_document = from_document,
  };
  auto screened = screen_bridge_request(facts, state.bridge_key);
  if (!screened.has_value()) {
    respond(state, args, std::move(screened.error()));
    return;
  }
  const std::string caller = screened->origin;
  auto admitted =
      admit_bridge_call(std::move(*screened), window.label, window.label, state.permission_check);
  if (!admitted.has_value()) {
    respond(state, args, admitted.error());
    return;
  }
  ComPtr<IStream> content;
  request->get_Content(content.GetAddressOf());
  auto action = read_bridge_args(std::move(*admitted), read_body(content.Get()));
  if (!action.has_value()) {
    respond(state, args, std::move(action.error()));
    return;
  }
  if (auto* fetch = std::get_if<ChannelFetch>(&*action)) {
    fetch_channel(state, window, args, *fetch);
    return;
  }
  auto later = LaterAnswer::take(state, args, caller);
  if (!later)
    return;
  // The reply comes back on the UI thread (App::invoke).
  std::shared_ptr<LaterAnswer> held(std::move(later));
  auto& invocation = std::get<Invocation>(*action);
  // A read the page asked to receive as a shared buffer (shared_buffer_win32.cpp).
  const auto target = deliver_to(header(headers.Get(), widen(kDeliverHeader).c_str()).value_or(""));
  invocation.deliver_files = target.has_value() && can_deliver_files(state, window);
  state.app->invoke(std::move(invocation), [held, caller, &state, label = window.label, target,
                                            id = call_id.value_or("")](CommandReply reply) {
    auto answer = [held, caller](CommandReply result) {
      held->send(answer_reply(std::move(result), caller));
    };
    if (!reply.has_value() || !std::holds_alternative<ReplyFile>(*reply)) {
      answer(std::move(reply));
      return;
    }
    if (NativeWindow* calling = state.find(label))
      deliver_file(state, *calling, target.value_or(DeliverTo::Page), id, caller,
                   std::move(std::get<ReplyFile>(*reply)), answer);
  });
}

std::string page_api_script(const App::State& state) {
  return page_api_with(kPageApiScript, state.bridge_key, state.page_guard.page_origins);
}

void register_bridge(App::State& state) {
  state.bridge_key = make_run_key();
}

void add_document_script(NativeWindow& window, std::string_view script) {
  if (!window.webview)
    return;
  App::State* state = window.state;
  const std::string label = window.label;
  ++window.scripts_pending;
  // The IDL: the script is in place for documents only once this has come.
  auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [state, label, webview = window.webview.Get()](HRESULT result, LPCWSTR) -> HRESULT {
        if (FAILED(result))
          log_engine_error(hresult_error("AddScriptToExecuteOnDocumentCreated", result));
        NativeWindow* target = state->find(label);
        // A completion for a web view made before the engine restarted.
        if (target == nullptr || target->webview.Get() != webview || target->scripts_pending == 0)
          return S_OK;
        if (--target->scripts_pending == 0 && target->pending_url) {
          const std::string url = std::move(*target->pending_url);
          target->pending_url.reset();
          load_url(*target, url);
        }
        return S_OK;
      });
  const HRESULT added =
      window.webview->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), handler.Get());
  if (FAILED(added)) {
    --window.scripts_pending;
    log_engine_error(hresult_error("AddScriptToExecuteOnDocumentCreated", added));
  }
}

void attach_page_api(NativeWindow& window) {
  // Every document and frame gets it at its start, before its own scripts.
  add_document_script(window, page_api_script(*window.state));
}

}  // namespace velmora::host
