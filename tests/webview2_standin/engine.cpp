// The stand-in's environment (made by CreateCoreWebView2EnvironmentWithOptions,
// the DLL's one export), controllers, settings and profile.

#include "engine.h"

#include "webview.h"

namespace velmora::standin {
namespace {

// Completion handlers kept back while hold_clearing is set; each ComPtr keeps its handler alive
// until finish_clearing posts the answer.
std::vector<ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler>> g_held_clearings;
// Counts the calls that ask for an environment, including those that are answered with a failure.
int g_environments = 0;
int g_failing_responses = 0;

class Settings final : public Object<StubICoreWebView2Settings4> {
 public:
  Settings() : Object("Settings") {}
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL) override { return S_OK; }
};

class Profile final : public Object<StubICoreWebView2Profile2> {
 public:
  Profile() : Object("Profile") {}
  HRESULT STDMETHODCALLTYPE
  ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                    ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override {
    check_thread(kind(), "ClearBrowsingData");
    journal({{"event", "clear_browsing_data"}, {"kinds", static_cast<unsigned>(kinds)}});
    ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler> held(handler);
    if (options().hold_clearing)
      g_held_clearings.push_back(held);
    else
      post([held] { call_handler(held.Get(), S_OK); });
    return S_OK;
  }
};

}  // namespace

// Ties one web view to its parent window and environment. After Close the object still answers,
// but most calls return kInvalidState, and the references it holds are dropped only in teardown.
class Controller final : public Object<StubICoreWebView2Controller> {
 public:
  Controller(Environment* environment, HWND parent);
  HWND parent;
  ComPtr<WebView> webview;
  RECT bounds{};
  BOOL visible = TRUE;
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
    if (value == nullptr)
      return E_POINTER;
    if (closed)
      return kInvalidState;
    *value = static_cast<StubICoreWebView2_22*>(webview.Get());
    (*value)->AddRef();
    return S_OK;
  }
  // The new bounds are stored even after Close, although the call then reports kInvalidState;
  // put_IsVisible does the same.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    return closed ? kInvalidState : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override { return give(value, bounds); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    return closed ? kInvalidState : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override { return give(value, visible); }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    return closed ? kInvalidState : S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return closed ? kInvalidState : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override { return give(value, parent); }
  // Can be called again without harm: the web view is closed and the event journalled only the
  // first time, and later calls return S_OK.
  HRESULT STDMETHODCALLTYPE Close() override {
    check_thread(kind(), "Close");
    if (!closed) {
      closed = true;
      if (webview)
        webview->close();
      journal({{"event", "controller_closed"}});
    }
    return S_OK;
  }

 protected:
  // Runs on the last release. The references are reset by hand because the object itself is not
  // deleted, so no destructor would drop them and the web view and environment would stay in the
  // live counts.
  void teardown() override {
    if (!closed)
      fault("a controller was released without Close");
    webview.Reset();
    m_environment.Reset();
  }

 private:
  ComPtr<ICoreWebView2Environment> m_environment;
};

class Environment final : public Object<StubICoreWebView2Environment12> {
 public:
  Environment() : Object("Environment") {}
  // Set by browser_exited and not cleared again; a program that recovers has to ask for a new
  // environment.
  bool dead = false;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    check_thread(kind(), "CreateCoreWebView2Controller");
    if (handler == nullptr)
      return E_POINTER;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(handler);
    // The environment and the parent window are checked when the task runs, not when the call is
    // made, so a browser exit or a destroyed window in between still gives a failure. A dead
    // environment is reported ahead of a bad window.
    post([this, parent, held] {
      if (dead || !IsWindow(parent)) {
        call_handler(held.Get(), dead ? kInvalidState : E_INVALIDARG,
                     static_cast<ICoreWebView2Controller*>(nullptr));
        return;
      }
      // This reference lasts only for the task, so a handler that wants to keep the controller
      // must add its own.
      auto controller = make<Controller>(this, parent);
      journal({{"event", "controller_created"}});
      call_handler(held.Get(), S_OK, static_cast<ICoreWebView2Controller*>(controller.Get()));
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    check_thread(kind(), "CreateWebResourceResponse");
    if (response == nullptr)
      return E_POINTER;
    // Each failure uses up one of the number set by fail_next_responses; once it reaches 0,
    // responses are made again.
    if (g_failing_responses > 0) {
      --g_failing_responses;
      *response = nullptr;
      return E_OUTOFMEMORY;
    }
    auto made = make<Response>();
    made->content = content;
    made->status = status;
    made->reason = narrow(reason);
    // "Name: value" lines separated by CRLF.
    const std::string text = narrow(headers);
    // For "Content-Type: text/html" followed by CRLF and "X-A: 1", the first line ends at 23 and
    // the next starts at 25. The last line needs no CRLF: its end is the text's size, and adding 2
    // ends the loop.
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find("\r\n", at);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(at, end - at);
      const auto colon = line.find(':');
      // Only the first colon splits the line, so a value may contain more of them. A line without
      // a colon is skipped.
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces becomes empty, because the search then gives npos and
        // erase removes it all.
        value.erase(0, value.find_first_not_of(' '));
        made->headers->headers.push_back(Header{line.substr(0, colon), value});
      }
      at = end + 2;
    }
    *response = made.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateSharedBuffer(UINT64 size,
                                               ICoreWebView2SharedBuffer** buffer) override {
    check_thread(kind(), "CreateSharedBuffer");
    if (buffer == nullptr)
      return E_POINTER;
    *buffer = nullptr;
    if (options().shared_buffers_fail)
      return E_OUTOFMEMORY;
    *buffer = make<SharedBuffer>(size).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
    return copy_out(L"0.0.0.0 stand-in", value);
  }
};

namespace {
// Plain pointers that hold no reference, so the list does not keep an environment in the live
// counts. They stay valid after the last release because that does not delete the object.
std::vector<Environment*> g_environment_list;
}  // namespace

// Defined after Environment because turning its pointer into the interface that m_environment
// holds needs the complete class.
Controller::Controller(Environment* environment, HWND parent_window)
    : Object("Controller"), parent(parent_window), m_environment(environment) {
  webview = make<WebView>(environment, this);
}

// VirtualAlloc refuses a size of 0, so an empty buffer still gets 1 byte of memory while m_size
// stays 0.
SharedBuffer::SharedBuffer(UINT64 size)
    : Object("SharedBuffer"),
      m_size(size),
      m_memory(static_cast<BYTE*>(VirtualAlloc(nullptr, static_cast<SIZE_T>(size > 0 ? size : 1),
                                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))) {}

// Copies at most the buffer's own size: asking for 10 bytes of a 4-byte buffer gives 4. A closed
// buffer gives an empty string.
std::string SharedBuffer::bytes(UINT64 length) const {
  if (closed())
    return {};
  return std::string(reinterpret_cast<const char*>(m_memory),
                     static_cast<std::size_t>(length < m_size ? length : m_size));
}

HRESULT SharedBuffer::get_Size(UINT64* value) {
  return closed() ? kClosed : give(value, m_size);
}

HRESULT SharedBuffer::get_Buffer(BYTE** value) {
  check_thread(kind(), "get_Buffer");
  return closed() ? kClosed : give(value, m_memory);
}

// Frees the memory itself, so a pointer obtained earlier from get_Buffer must not be used
// afterwards.
HRESULT SharedBuffer::Close() {
  check_thread(kind(), "Close");
  if (closed())
    return S_OK;
  VirtualFree(m_memory, 0, MEM_RELEASE);
  m_memory = nullptr;
  return S_OK;
}

void SharedBuffer::teardown() {
  // Written before Close, so that "closed" tells whether the program had closed the buffer itself.
  journal({{"event", "shared_buffer_released"}, {"closed", closed()}});
  Close();
}

ComPtr<ICoreWebView2Settings> make_settings() {
  return make<Settings>();
}

ComPtr<ICoreWebView2Profile> make_profile() {
  return make<Profile>();
}

// Lets code that sees only the forward declaration in engine.h read the parent window.
HWND controller_parent(Controller* controller) {
  return controller->parent;
}

// Replaces what is left of an earlier count; it does not add to it.
void fail_next_responses(int count) {
  g_failing_responses = count;
}

void finish_clearing() {
  // Each task copies the ComPtr, so clearing the list afterwards does not release a handler that
  // has yet to run.
  for (auto& handler : g_held_clearings) post([handler] { call_handler(handler.Get(), S_OK); });
  g_held_clearings.clear();
}

// Works in three passes, so that when the first process-failed handler runs, the environments are
// already marked dead and the affected web views killed. A handler that asks an old environment
// for a controller is then refused.
void browser_exited() {
  journal({{"event", "browser_exited"}});
  // Collected up front, so that handlers which create or drop web views do not disturb the loops
  // below.
  std::vector<WebView*> affected;
  for (WebView* webview : webviews()) {
    if (webview->alive() && webview->usable())
      affected.push_back(webview);
  }
  for (Environment* environment : g_environment_list) environment->dead = true;
  for (WebView* webview : affected) webview->kill();
  for (WebView* webview : affected)
    webview->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
}

}  // namespace velmora::standin

using namespace velmora::standin;

// The first call makes its thread the UI thread and creates the queue window that the answer is
// posted to. With a handler given, the call itself returns S_OK even for a failure, which reaches
// the program only through the handler.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* environment_options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  set_ui_thread();
  load_script();
  if (handler == nullptr)
    return E_POINTER;
  json entry{{"event", "create_environment"}, {"user_data_folder", narrow(user_data_folder)}};
  if (environment_options != nullptr) {
    // Starts as null so that CoTaskMemFree has nothing to free if the getter fails without setting
    // it.
    LPWSTR arguments = nullptr;
    if (SUCCEEDED(environment_options->get_AdditionalBrowserArguments(&arguments)))
      entry["arguments"] = narrow(arguments);
    CoTaskMemFree(arguments);
  }
  journal(entry);
  ++g_environments;
  HRESULT result = options().environment_result;
  // With environments_that_work at 1, the first call succeeds (1 > 1 is false) and the second gets
  // E_FAIL (2 > 1). A negative value sets no limit, and a failure set in environment_result is
  // passed on unchanged.
  if (SUCCEEDED(result) && options().environments_that_work >= 0 &&
      g_environments > options().environments_that_work)
    result = E_FAIL;
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
  // The result was settled when the call was made; the task holds a copy, so later calls that
  // raise the count do not alter it.
  post([held, result] {
    if (FAILED(result)) {
      call_handler(held.Get(), result, static_cast<ICoreWebView2Environment*>(nullptr));
      return;
    }
    auto environment = make<Environment>();
    g_environment_list.push_back(environment.Get());
    call_handler(held.Get(), S_OK, static_cast<ICoreWebView2Environment*>(environment.Get()));
  });
  return S_OK;
}
