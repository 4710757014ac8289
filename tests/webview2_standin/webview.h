#pragma once

// The stand-in's environment, controller and web view, and what the script
// asks of a web view.

#include <map>
#include <string>

#include "objects.h"

namespace velmora::standin {

// A request as the page (or the engine, for a document) sends it.
struct RequestSpec {
  std::string label;
  std::string uri;
  std::string method = "GET";
  std::string body;
  std::vector<Header> headers;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source =
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  bool fail_deferral = false;
  bool fail_uri = false;     // the request's get_Uri fails
  int failed_responses = 0;  // this many CreateWebResourceResponse calls fail first
};

class Environment;
class Controller;
class Frame;

// An event of the engine's: handlers added and removed by token.
#define VELMORA_STANDIN_EVENT(Name, Handler)                                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    check_thread(kind(), "add_" #Name);                                                            \
    return m_closed ? kInvalidState : m_##Name.add(handler, token);                                \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    return m_##Name.remove(token);                                                                 \
  }                                                                                                \
  EventList<Handler> m_##Name;

class WebView final : public Object<StubICoreWebView2_22> {
 public:
  WebView(Environment* environment, Controller* controller);

  // What the script does through the page or the engine.
  void navigate(std::string uri, bool user_initiated, std::function<void()> done);
  void request(RequestSpec planned, std::function<void()> done);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void new_window(std::string uri, bool user_initiated);
  void drop(const std::vector<std::string>& files, double x, double y);
  // The browser process is gone: this web view answers nothing any more.
  void kill() { m_dead = true; }
  // Events stop; the handlers are let go.
  void close();
  [[nodiscard]] bool usable() const { return !m_dead && !m_closed; }
  // The run key written into the page API script the program added, if any.
  [[nodiscard]] std::optional<std::string> run_key() const;
  [[nodiscard]] const std::string& source() const { return m_source; }
  [[nodiscard]] HWND parent() const;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** value) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                                     COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                                     LPCWSTR data_json) override;

  VELMORA_STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  VELMORA_STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  VELMORA_STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  VELMORA_STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  VELMORA_STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  VELMORA_STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  VELMORA_STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  VELMORA_STANDIN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)

  // A child frame of the main document, named for the script, shows `uri`
  // (made first when new); `done` once its content has loaded.
  void show_frame(const std::string& name, std::string uri, std::function<void()> done);
  // The frame is destroyed, as when the page removes it.
  void remove_frame(const std::string& name);

 protected:
  bool offers(REFIID iid) override;
  void teardown() override;

 private:
  struct Filter {
    std::string pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds;
  };
  ICoreWebView2* self() { return static_cast<StubICoreWebView2_22*>(this); }
  [[nodiscard]] bool filtered(const RequestSpec& planned) const;
  void commit(const std::string& uri, std::function<void()> done);

  Environment* m_environment;
  Controller* m_controller;
  ComPtr<ICoreWebView2Settings> m_settings;
  ComPtr<ICoreWebView2Profile> m_profile;
  std::vector<ComPtr<Frame>> m_frames;
  std::vector<Filter> m_filters;
  std::vector<std::string> m_scripts;  // added, their completion delivered
  int m_scripts_pending = 0;
  std::string m_source;
  UINT64 m_navigation = 0;
  bool m_dead = false;
  bool m_closed = false;
};

// A child frame of a web view's main document: its navigations, its end, and
// what is posted to it.
class Frame final : public Object<StubICoreWebView2Frame4> {
 public:
  explicit Frame(std::string name) : Object("Frame"), m_name(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] bool destroyed() const { return m_closed; }
  void navigate(std::string uri, std::function<void()> done);
  // Destroyed is raised; then events stop and the handlers are let go.
  void destroy();

  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                                     COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                                     LPCWSTR data_json) override;

  VELMORA_STANDIN_EVENT(Destroyed, ICoreWebView2FrameDestroyedEventHandler)
  VELMORA_STANDIN_EVENT(NavigationStarting, ICoreWebView2FrameNavigationStartingEventHandler)
  VELMORA_STANDIN_EVENT(ContentLoading, ICoreWebView2FrameContentLoadingEventHandler)
  VELMORA_STANDIN_EVENT(NavigationCompleted, ICoreWebView2FrameNavigationCompletedEventHandler)

 protected:
  void teardown() override { destroy(); }

 private:
  ICoreWebView2Frame* self() { return static_cast<StubICoreWebView2Frame4*>(this); }

  std::string m_name;
  std::string m_source;
  UINT64 m_navigation = 0;
  bool m_closed = false;
};
#undef VELMORA_STANDIN_EVENT

// Every document the web views have committed, in order.
std::vector<std::string>& documents();
// The body of each labelled request's answer, once answered (the script
// takes values from earlier answers into later requests).
std::map<std::string, std::string>& answer_bodies();
// The held ClearBrowsingData completions go on.
void finish_clearing();
// The browser process exits: every web view and environment so far is gone.
void browser_exited();

}  // namespace velmora::standin
