// The stand-in's web view: navigations (NavigationStarting, the document's
// own request through WebResourceRequested when a filter takes it,
// ContentLoading, NavigationCompleted), requests the script sends as the
// page, the document-created scripts, and the events the script raises.

#include "webview.h"

#include <shlwapi.h>

#include "engine.h"
#include "fnv.h"

namespace velmora::standin {
namespace {

// Matches the whole text, by recursion on the first pattern character. Only '*' is special;
// everything else compares exactly, case included. For "a*c" and "abc" the 'a' matches, '*' first
// tries to cover nothing and fails on "bc", then covers "b" and leaves "c" against "c".
bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty())
    return text.empty();
  if (pattern.front() == '*') {
    // The bound includes text.size() so that '*' can take all that is left; without it a trailing
    // '*' would not match an empty rest.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (wildcard_match(pattern.substr(1), text.substr(skip)))
        return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() &&
         wildcard_match(pattern.substr(1), text.substr(1));
}

// What the program answered, read back as the engine would.
void journal_answer(const RequestSpec& planned, ResourceRequestedArgs& args) {
  if (!args.response) {
    // Nobody answered: the request goes out to the network.
    journal({{"event", "network"}, {"label", planned.label}, {"uri", planned.uri}});
    return;
  }
  auto* response = static_cast<Response*>(args.response.Get());
  // A JSON object keeps one value for each name, so of two headers spelled alike the later one
  // shows in the journal.
  json headers = json::object();
  for (const Header& header : response->headers->headers) headers[header.name] = header.value;
  json entry{{"event", "response"},
             {"label", planned.label},
             {"uri", planned.uri},
             {"status", response->status},
             {"headers", headers}};
  std::string body;
  // Stat's size and the count of bytes really read are journaled apart, so a test can compare what
  // the stream claims with what it delivers. Reading starts at the stream's current position and
  // moves it on.
  if (response->content) {
    STATSTG stat{};
    if (SUCCEEDED(response->content->Stat(&stat, STATFLAG_NONAME)))
      entry["stat_size"] = stat.cbSize.QuadPart;
    char buffer[65536];
    for (;;) {
      ULONG got = 0;
      // End of stream is told by zero bytes, since a short or empty read can still return a
      // success code. A failed read ends the body with what came before it.
      if (FAILED(response->content->Read(buffer, sizeof buffer, &got)) || got == 0)
        break;
      body.append(buffer, got);
    }
  }
  entry["size"] = body.size();
  entry["fnv"] = fnv(body);
  // Stored for a later step's "rid_from". An answer with the same label replaces the earlier one,
  // and a request that went to the network stores nothing.
  answer_bodies()[planned.label] = body;
  // Bodies of up to 65536 bytes go into the journal whole; a larger one is told by its size and
  // hash alone.
  if (body.size() <= 65536)
    entry["body"] = body;
  journal(std::move(entry));
}

// What a document's sharedbufferreceived listener would be given, journaled:
// the document (and frame) it went to, the access, the additional data and
// the bytes up to the data's "length" (the whole buffer without one).
HRESULT journal_shared_buffer(const std::string& document, const std::string& frame,
                              ICoreWebView2SharedBuffer* buffer,
                              COREWEBVIEW2_SHARED_BUFFER_ACCESS access, LPCWSTR data_json) {
  if (buffer == nullptr)
    return E_INVALIDARG;
  json data;
  if (data_json != nullptr) {
    data = json::parse(narrow(data_json), nullptr, false);
    // Text that doesn't parse is refused before anything is journaled. No text at all is allowed
    // and leaves `data` as JSON null.
    if (data.is_discarded())
      return E_INVALIDARG;
  }
  const auto* shared = static_cast<const SharedBuffer*>(buffer);
  if (shared->closed())
    return kClosed;
  UINT64 size = 0;
  buffer->get_Size(&size);
  // For a 4096-byte buffer, data of {"length": 100} hashes the first 100 bytes. A missing,
  // negative or non-numeric length falls back to all 4096.
  const std::string bytes = shared->bytes(data.is_object() && data.contains("length") &&
                                                  data["length"].is_number_unsigned()
                                              ? data["length"].get<UINT64>()
                                              : size);
  journal({{"event", "shared_buffer"},
           {"document", document},
           {"frame", frame},
           {"read_only", access == COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY},
           {"data", data},
           {"buffer_size", size},
           {"size", bytes.size()},
           {"fnv", fnv(bytes)}});
  return S_OK;
}

}  // namespace

// Grows by one entry for each committed document, and wait_document counts the entries that start
// with its prefix. Loading the same address twice therefore counts as two.
std::vector<std::string>& documents() {
  static std::vector<std::string> list;
  return list;
}

std::map<std::string, std::string>& answer_bodies() {
  static std::map<std::string, std::string> bodies;
  return bodies;
}

std::vector<WebView*>& webviews() {
  static std::vector<WebView*> list;
  return list;
}

// Walks from the newest back and skips web views that are released or no longer usable, since the
// list keeps its entries after they close. Null means none is left, which callers must expect.
WebView* current_webview() {
  auto& list = webviews();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->alive() && (*it)->usable())
      return *it;
  }
  return nullptr;
}

// The byte lengths are compared first, which settles most mismatches without widening. The ordinal
// comparison then ignores case without regard to the user's locale.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

WebView::WebView(Environment* environment, Controller* controller)
    : Object("CoreWebView2"), m_environment(environment), m_controller(controller) {
  m_settings = make_settings();
  webviews().push_back(this);
}

// Called by QueryInterface after the stub has said it knows the interface; false turns the answer
// into E_NOINTERFACE. IUnknown is answered before this is asked.
bool WebView::offers(REFIID iid) {
  if (!options().old_runtime)
    return true;
  // A runtime of before ICoreWebView2_13: none of the later interfaces.
  for (const IID* newer :
       {&IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
        &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
        &IID_ICoreWebView2_21, &IID_ICoreWebView2_22}) {
    if (iid == *newer)
      return false;
  }
  return true;
}

void WebView::teardown() {
  close();
  m_settings.Reset();
  m_profile.Reset();
}

// Clearing the lists releases the program's handlers, and with them whatever they hold. The frames
// are let go without a call to destroy, so this path raises no Destroyed event for them.
void WebView::close() {
  m_closed = true;
  m_NavigationStarting.clear();
  m_ContentLoading.clear();
  m_NavigationCompleted.clear();
  m_WebResourceRequested.clear();
  m_ProcessFailed.clear();
  m_NewWindowRequested.clear();
  m_WebMessageReceived.clear();
  m_FrameCreated.clear();
  m_frames.clear();
}

HWND WebView::parent() const {
  return m_controller != nullptr ? controller_parent(m_controller) : nullptr;
}

// Takes the text between the marker and the next quote in the first script that has both: runKey =
// "abc" gives abc. There is no unescaping, so the key must not contain a quote.
std::optional<std::string> WebView::run_key() const {
  constexpr std::string_view kMarker = "runKey = \"";
  for (const std::string& script : m_scripts) {
    const auto at = script.find(kMarker);
    if (at == std::string::npos)
      continue;
    const auto start = at + kMarker.size();
    const auto end = script.find('"', start);
    if (end != std::string::npos)
      return script.substr(start, end - start);
  }
  return std::nullopt;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** value) {
  return give_object(value, m_settings);
}

HRESULT WebView::get_Source(LPWSTR* value) {
  return copy_out(widen(m_source.empty() ? "about:blank" : m_source), value);
}

HRESULT WebView::get_Profile(ICoreWebView2Profile** value) {
  if (value == nullptr)
    return E_POINTER;
  // Made on first use and kept, so every caller gets the same profile object.
  if (!m_profile)
    m_profile = make_profile();
  return give_object(value, m_profile);
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  check_thread(kind(), "Navigate");
  if (!usable())
    return kInvalidState;
  if (uri == nullptr)
    return E_INVALIDARG;
  // The IDL: a script added on document creation is in place for the next
  // navigation only once its completion handler has run.
  if (m_scripts_pending > 0)
    fault("Navigate called while " + std::to_string(m_scripts_pending) +
          " document-created script(s) were still being added");
  journal({{"event", "navigate_call"}, {"uri", narrow(uri)}});
  // The program's own call is marked as user initiated, while Reload and the script's navigate
  // step pass false. The work is posted, so no event is raised before this returns.
  navigate(narrow(uri), true, [] {});
  return S_OK;
}

HRESULT WebView::Reload() {
  check_thread(kind(), "Reload");
  if (!usable())
    return kInvalidState;
  journal({{"event", "reload"}, {"uri", m_source}});
  navigate(m_source, false, [] {});
  return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  check_thread(kind(), "AddScriptToExecuteOnDocumentCreated");
  if (script == nullptr)
    return E_INVALIDARG;
  ++m_scripts_pending;
  // Holds a reference until the delayed task runs, as the caller may release its handler once this
  // call returns.
  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(handler);
  std::string text = narrow(script);
  // Completed a little later, as the browser process would.
  post_after(20, [this, held, text = std::move(text)] {
    // The count drops and the script is stored before the handler runs, so a Navigate made from
    // inside the handler is not reported as too early and its document sees the script.
    --m_scripts_pending;
    m_scripts.push_back(text);
    const std::wstring id = L"script-" + std::to_wstring(m_scripts.size());
    call_handler(held.Get(), S_OK, id.c_str());
  });
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  check_thread(kind(), "ExecuteScript");
  if (!usable())
    return kInvalidState;
  if (script == nullptr)
    return E_INVALIDARG;
  // The text is only journaled, not run; the handler later gets the JSON text null as its result.
  journal({{"event", "execute_script"}, {"script", narrow(script)}});
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> held(handler);
  post([held] { call_handler(held.Get(), S_OK, L"null"); });
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  // The old form sees the main frame and its same-origin frames only.
  return AddWebResourceRequestedFilterWithRequestSourceKinds(
      uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);
}

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
  check_thread(kind(), "AddWebResourceRequestedFilter");
  if (uri == nullptr)
    return E_INVALIDARG;
  m_filters.push_back(Filter{narrow(uri), context, kinds});
  journal({{"event", "filter"}, {"pattern", narrow(uri)}, {"kinds", static_cast<unsigned>(kinds)}});
  return S_OK;
}

bool WebView::filtered(const RequestSpec& planned) const {
  for (const Filter& filter : m_filters) {
    // A filter must agree on all three: context, source and address. Source kinds are bit flags,
    // so one filter can cover documents and workers together.
    if ((filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
         filter.context == planned.context) &&
        (filter.kinds & planned.source) != 0 && wildcard_match(filter.pattern, planned.uri))
      return true;
  }
  return false;
}

// Sends one request as the page would and runs `done` after the answer has been journaled. With a
// deferral that is after Complete; without one it follows directly on the handlers' return.
void WebView::request(RequestSpec planned, std::function<void()> done) {
  if (!usable() || !filtered(planned)) {
    journal({{"event", "network"}, {"label", planned.label}, {"uri", planned.uri}});
    post(std::move(done));
    return;
  }
  auto args = make<ResourceRequestedArgs>();
  args->request->uri = planned.uri;
  args->request->method = planned.method;
  args->request->headers->headers = planned.headers;
  // The stream is built over a copy of the body and arrives with one reference, which is stored
  // directly so that no second one is added. An empty body leaves the content null.
  if (!planned.body.empty()) {
    *args->request->content.GetAddressOf() =
        (SHCreateMemStream(reinterpret_cast<const BYTE*>(planned.body.data()),
                           static_cast<UINT>(planned.body.size())));
  }
  args->context = planned.context;
  args->source = planned.source;
  args->fail_deferral = planned.fail_deferral;
  args->request->fail_uri = planned.fail_uri;
  // Must come before the raise, because the handlers create their responses inside it.
  fail_next_responses(planned.failed_responses);
  ResourceRequestedArgs* raw = args.Get();
  auto finish = [raw, planned, done] {
    journal_answer(planned, *raw);
    post(done);
  };
  // The function holds the arguments that hold it, which keeps them alive while an answer is
  // pending. `finish` can use the raw pointer for that reason.
  args->on_deferral_done = [args, finish] { finish(); };
  m_WebResourceRequested.raise(
      self(), static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(
                  static_cast<StubICoreWebView2WebResourceRequestedEventArgs2*>(raw)));
  // Without a deferral the answer is whatever the handlers left.
  if (!args->deferral) {
    // No deferral took the function, so the cycle is broken by hand here. The local `args` still
    // keeps the object alive for finish().
    args->on_deferral_done = nullptr;
    finish();
  }
}

// Goes from NavigationStarting through the document's own request to commit, all in a posted task.
// Each early exit still posts `done`, as a script step waiting on it would otherwise hold the run
// for ever.
void WebView::navigate(std::string uri, bool user_initiated, std::function<void()> done) {
  post([this, uri = std::move(uri), user_initiated, done = std::move(done)] {
    if (!usable()) {
      post(done);
      return;
    }
    auto starting = make<NavigationStartingArgs>();
    starting->uri = uri;
    starting->user_initiated = user_initiated;
    starting->id = ++m_navigation;
    m_NavigationStarting.raise(self(), starting.Get());
    if (starting->cancel) {
      journal({{"event", "navigation_cancelled"}, {"uri", uri}});
      post(done);
      return;
    }
    RequestSpec document;
    document.label = "document";
    document.uri = uri;
    document.method = "GET";
    document.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    request(document, [this, uri, done] { commit(uri, done); });
  });
}

// Makes the answered address the current document. Usability is tested again because a deferred
// answer can arrive after the web view has closed.
void WebView::commit(const std::string& uri, std::function<void()> done) {
  if (!usable()) {
    post(done);
    return;
  }
  // Set before ContentLoading is raised, so a handler that asks for the source gets the new
  // address.
  m_source = uri;
  documents().push_back(uri);
  // A new document: the old one's frames end with it.
  for (const auto& frame : m_frames) frame->destroy();
  m_frames.clear();
  auto loading = make<ContentLoadingArgs>();
  loading->id = m_navigation;
  m_ContentLoading.raise(self(), loading.Get());
  bool drop_script = false;
  for (const std::string& script : m_scripts)
    drop_script = drop_script || script.find("velmoraFileDrop") != std::string::npos;
  journal({{"event", "document"},
           {"uri", uri},
           {"scripts", m_scripts.size()},
           {"page_api", run_key().has_value()},
           {"drop_script", drop_script}});
  auto completed = make<NavigationCompletedArgs>();
  completed->id = m_navigation;
  m_NavigationCompleted.raise(self(), completed.Get());
  post(done);
  // Needed beside `done`: a navigation started by the program passes an empty `done`, yet a
  // wait_document step may be waiting for this document.
  script_poke();
}

HRESULT WebView::PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                          COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                          LPCWSTR data_json) {
  check_thread(kind(), "PostSharedBufferToScript");
  if (!usable())
    return kInvalidState;
  return journal_shared_buffer(m_source, "", buffer, access, data_json);
}

// A live frame of that name is navigated in place and raises no second FrameCreated. Otherwise the
// frame is announced first, so handlers can subscribe to its events before its posted navigation
// begins.
void WebView::show_frame(const std::string& name, std::string uri, std::function<void()> done) {
  for (const auto& frame : m_frames) {
    if (frame->name() == name && !frame->destroyed()) {
      frame->navigate(std::move(uri), std::move(done));
      return;
    }
  }
  auto frame = make<Frame>(name);
  m_frames.push_back(frame);
  auto created = make<FrameCreatedArgs>(
      static_cast<ICoreWebView2Frame*>(static_cast<StubICoreWebView2Frame4*>(frame.Get())));
  m_FrameCreated.raise(self(), created.Get());
  frame->navigate(std::move(uri), std::move(done));
}

void WebView::remove_frame(const std::string& name) {
  for (const auto& frame : m_frames) {
    if (frame->name() == name)
      frame->destroy();
  }
  // The frame leaves the list only after destroy, so its Destroyed handlers run while the list
  // still holds a reference.
  std::erase_if(m_frames, [&](const ComPtr<Frame>& frame) { return frame->name() == name; });
}

// Unlike the web view's navigation, this raises no WebResourceRequested: an uncancelled frame goes
// straight from NavigationStarting to its document.
void Frame::navigate(std::string uri, std::function<void()> done) {
  post([this, uri = std::move(uri), done = std::move(done)] {
    if (m_closed) {
      post(done);
      return;
    }
    auto starting = make<NavigationStartingArgs>();
    starting->uri = uri;
    starting->id = ++m_navigation;
    m_NavigationStarting.raise(self(), starting.Get());
    if (starting->cancel) {
      journal({{"event", "navigation_cancelled"}, {"frame", m_name}, {"uri", uri}});
      post(done);
      return;
    }
    m_source = uri;
    auto loading = make<ContentLoadingArgs>();
    loading->id = m_navigation;
    m_ContentLoading.raise(self(), loading.Get());
    journal({{"event", "frame_document"}, {"frame", m_name}, {"uri", uri}});
    auto completed = make<NavigationCompletedArgs>();
    completed->id = m_navigation;
    m_NavigationCompleted.raise(self(), completed.Get());
    post(done);
  });
}

void Frame::destroy() {
  // Marking the frame closed before the raise makes a repeated or nested call return at once, so
  // Destroyed is raised a single time.
  if (std::exchange(m_closed, true))
    return;
  m_Destroyed.raise(self(), static_cast<IUnknown*>(nullptr));
  m_Destroyed.clear();
  m_NavigationStarting.clear();
  m_ContentLoading.clear();
  m_NavigationCompleted.clear();
}

HRESULT Frame::get_Name(LPWSTR* value) {
  return copy_out(widen(m_name), value);
}

HRESULT Frame::IsDestroyed(BOOL* value) {
  return give(value, m_closed);
}

HRESULT Frame::PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                        COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                        LPCWSTR data_json) {
  check_thread(kind(), "PostSharedBufferToScript");
  if (m_closed)
    return kInvalidState;
  return journal_shared_buffer(m_source, m_name, buffer, access, data_json);
}

void WebView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto args = make<ProcessFailedArgs>(kind);
  m_ProcessFailed.raise(self(),
                        static_cast<ICoreWebView2ProcessFailedEventArgs*>(
                            static_cast<StubICoreWebView2ProcessFailedEventArgs2*>(args.Get())));
}

void WebView::new_window(std::string uri, bool user_initiated) {
  auto args = make<NewWindowArgs>();
  args->uri = uri;
  args->user_initiated = user_initiated;
  m_NewWindowRequested.raise(self(), args.Get());
  // Neither handled nor given a web view: the engine opens a window of its own.
  journal({{"event", "new_window"},
           {"uri", uri},
           {"handled", args->handled != FALSE},
           {"engine_window", args->handled == FALSE && !args->new_window}});
}

void WebView::drop(const std::vector<std::string>& files, double x, double y) {
  auto args = make<MessageArgs>();
  args->source = m_source;
  // A drop at 10, 20 gives {"velmoraFileDrop":{"x":10.0,"y":20.0}}. The paths are not in the
  // message; they travel as File objects in the additional objects, in the order given.
  args->message_json = json{{"velmoraFileDrop", {{"x", x}, {"y", y}}}}.dump();
  for (const std::string& file : files) args->objects->items.push_back(make<File>(file));
  m_WebMessageReceived.raise(
      self(), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(
                  static_cast<StubICoreWebView2WebMessageReceivedEventArgs2*>(args.Get())));
}

}  // namespace velmora::standin
