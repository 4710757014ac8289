#pragma once

// A stand-in for the Edge web view engine, for tests only: no WebView2
// runtime can be had on the build machine or under Wine, so the program's
// engine glue would otherwise never run anywhere but on a customer's PC.
// Built as a WebView2Loader.dll of its own, placed beside velmora.exe in a
// test folder, never installed or packaged.
//
// It offers CreateCoreWebView2EnvironmentWithOptions and the interfaces the
// program uses; every other method answers E_NOTIMPL (the generated Stub*
// classes). It keeps the rules the SDK's IDL states: events and completions
// arrive on the thread that made the environment, later than the call that
// caused them; a deferral completes once; handlers go when their token is
// removed; a closed controller answers ERROR_INVALID_STATE. It keeps what a
// real engine does not: a count of every object's references (a leak or a
// release too many is reported), a check that engine objects are touched on
// the UI thread only, and a check that the program runs no message loop of
// its own inside an engine callback.
//
// A test drives it with a script (VELMORA_STANDIN_SCRIPT, JSON: options and
// steps, see script.cpp) and reads what happened from a journal
// (VELMORA_STANDIN_JOURNAL, one JSON object a line).

#include <windows.h>

#include <objidl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wrl/client.h>
#include <nlohmann/json.hpp>

#include "WebView2.h"
#include "standin_stubs.h"

namespace velmora::standin {

using Microsoft::WRL::ComPtr;
using nlohmann::json;

// ERROR_INVALID_STATE as an HRESULT: what a closed controller answers.
inline const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What a closed shared buffer answers (RO_E_CLOSED, which mingw-w64's
// headers lack).
inline constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);

// One line into the journal (any thread).
void journal(json entry);
// A broken rule of the engine's contract, journaled as {"event":"fault"}.
void fault(const std::string& what);

// The thread that made the first environment; every later call must come
// from it.
void set_ui_thread();
void check_thread(const std::string& kind, const char* call);

// Runs `task` later on the UI thread, from its message loop.
void post(std::function<void()> task);
void post_after(unsigned milliseconds, std::function<void()> task);

// Calls into the program's handlers go through here: a message loop run
// inside one (a modal box) is reported.
void enter_callback();
void leave_callback();
template <class Handler, class... Args>
void call_handler(Handler* handler, Args... args) {
  if (handler == nullptr)
    return;
  enter_callback();
  handler->Invoke(args...);
  leave_callback();
}

std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* utf16);
// A copy of `text` the caller frees with CoTaskMemFree.
HRESULT copy_out(const std::wstring& text, LPWSTR* out);

// A property's value into the caller's out-parameter.
template <class T, class V>
HRESULT give(T* out, V value) {
  if (out == nullptr)
    return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}

// An interface the caller gets a reference of (or null).
template <class T, class U>
HRESULT give_object(U** out, const Microsoft::WRL::ComPtr<T>& object) {
  if (out == nullptr)
    return E_POINTER;
  *out = object.Get();
  if (*out != nullptr)
    (*out)->AddRef();
  return S_OK;
}

// The counted life of every stand-in object. Memory is never freed, so a
// call on an object after its last release is seen rather than undefined.
class Tracked {
 public:
  explicit Tracked(std::string kind);
  virtual ~Tracked() = default;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ULONG add_reference();
  ULONG release_reference();
  [[nodiscard]] const std::string& kind() const { return m_kind; }
  [[nodiscard]] bool alive() const { return !m_dead; }

 protected:
  // The object's last reference went: what it holds goes now.
  virtual void teardown() {}

 private:
  std::string m_kind;
  std::atomic<long> m_references{1};
  bool m_dead = false;
};

// Live objects by kind, for the report at the end.
json live_objects();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Stub>
class Object : public Stub, public Tracked {
 public:
  explicit Object(std::string kind) : Tracked(std::move(kind)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    check_thread(kind(), "QueryInterface");
    if (out == nullptr)
      return E_POINTER;
    if (iid == IID_IUnknown || (Stub::implements(iid) && offers(iid))) {
      *out = static_cast<Stub*>(this);
      add_reference();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_reference(); }
  ULONG STDMETHODCALLTYPE Release() override { return release_reference(); }

 protected:
  // An older runtime lacks the newer interfaces of a chain.
  virtual bool offers(REFIID) { return true; }
};
#pragma GCC diagnostic pop

// A new object with its one reference owned by the ComPtr (not through
// Attach: mingw-w64's adds a reference of its own).
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  ComPtr<T> object;
  *object.GetAddressOf() = new T(std::forward<Args>(args)...);
  return object;
}

// An event's handlers by token, removed by token.
template <class Handler>
class EventList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr)
      return E_INVALIDARG;
    token->value = ++m_next;
    m_handlers.emplace_back(token->value, handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(m_handlers, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <class... Args>
  void raise(Args... args) {
    auto handlers = m_handlers;  // a handler may remove itself
    for (auto& [token, handler] : handlers) call_handler(handler.Get(), args...);
  }
  void clear() { m_handlers.clear(); }
  [[nodiscard]] bool empty() const { return m_handlers.empty(); }

 private:
  std::int64_t m_next = 0;
  std::vector<std::pair<std::int64_t, ComPtr<Handler>>> m_handlers;
};

// script.cpp: the test's options and steps.
struct Options {
  HRESULT environment_result = S_OK;  // what creating the environment answers
  int environments_that_work = -1;    // later ones fail with E_FAIL; -1: all work
  bool old_runtime = false;           // the web view lacks ICoreWebView2_22
  bool hold_clearing = false;         // ClearBrowsingData waits for a step
  bool shared_buffers_fail = false;   // CreateSharedBuffer answers E_OUTOFMEMORY
};
const Options& options();
// engine.cpp: the next `count` CreateWebResourceResponse calls fail.
void fail_next_responses(int count);
void load_script();
// The engine has news for the script (a document, an answer): it may go on.
void script_poke();

class WebView;
// webview.cpp: the web views of the run, newest last.
std::vector<WebView*>& webviews();
WebView* current_webview();

}  // namespace velmora::standin
