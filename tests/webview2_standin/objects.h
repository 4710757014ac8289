#pragma once

// The stand-in's small objects: requests, answers, deferrals and event
// arguments. Each holds plain values the stand-in fills in and reads back.

#include <optional>

#include "standin.h"

namespace velmora::standin {

struct Header {
  std::string name;
  std::string value;
};

// Both the header lookup here and its callers depend on this ignoring case, so Content-Type and
// content-type are one header.
bool same_name(const std::string& a, const std::string& b);

// Shared by the request and response headers, whose interfaces differ but whose lookup is the
// same; Stub picks the interface.
template <class Stub>
class HeaderList : public Object<Stub> {
 public:
  using Object<Stub>::Object;
  // Kept in insertion order, duplicates included. The web view fills it directly for a request and
  // walks it directly when it journals a response.
  std::vector<Header> headers;
  // Scans from the front, so the first of several equal names wins. The pointer aims into the
  // vector and is good only until headers next changes; null means no such name.
  const Header* find(const std::string& name) const {
    for (const Header& header : headers) {
      if (same_name(header.name, name))
        return &header;
    }
    return nullptr;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const Header* found = find(narrow(name));
    // A missing header is an error rather than an empty string, which keeps it apart from a header
    // whose value is empty. The out-parameter is left untouched here.
    if (found == nullptr)
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return copy_out(widen(found->value), value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (contains == nullptr)
      return E_POINTER;
    *contains = find(narrow(name)) != nullptr;
    return S_OK;
  }
};

class RequestHeaders final : public HeaderList<StubICoreWebView2HttpRequestHeaders> {
 public:
  RequestHeaders() : HeaderList("HttpRequestHeaders") {}
};

class ResponseHeaders final : public HeaderList<StubICoreWebView2HttpResponseHeaders> {
 public:
  ResponseHeaders() : HeaderList("HttpResponseHeaders") {}
  // Adds without replacing: after A: 1 and then A: 2 the list holds both, and GetHeader answers 1.
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    headers.push_back(Header{narrow(name), narrow(value)});
    return S_OK;
  }
};

class Request final : public Object<StubICoreWebView2WebResourceRequest> {
 public:
  Request() : Object("WebResourceRequest") {}
  std::string uri;
  std::string method = "GET";
  // Null when the request has no body; get_Content then succeeds and hands out null, so a caller
  // has to test the pointer as well as the result.
  ComPtr<IStream> content;
  ComPtr<RequestHeaders> headers = make<RequestHeaders>();
  // Set from the script to make get_Uri answer E_FAIL, which exercises the program's path for a
  // request whose address can't be read.
  bool fail_uri = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
    return fail_uri ? E_FAIL : copy_out(widen(uri), value);
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override {
    return copy_out(widen(method), value);
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** value) override {
    return give_object(value, content);
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** value) override {
    return give_object(value, headers);
  }

 protected:
  // The ComPtr members are reset by hand because the object's memory outlives its last reference.
  // A member left out here would keep its own object counted as live.
  void teardown() override {
    content.Reset();
    headers.Reset();
  }
};

class Response final : public Object<StubICoreWebView2WebResourceResponse> {
 public:
  Response() : Object("WebResourceResponse") {}
  ComPtr<IStream> content;
  int status = 200;
  std::string reason;
  // Made along with the response and so never null before teardown, which lets the journal walk
  // the list without a test.
  ComPtr<ResponseHeaders> headers = make<ResponseHeaders>();
  HRESULT STDMETHODCALLTYPE get_Content(IStream** value) override {
    return give_object(value, content);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* value) override {
    // The ComPtr takes a reference of its own, so the caller may release the stream afterwards.
    // Null clears the content.
    content = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** value) override {
    return give_object(value, headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override { return give(value, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
    status = value;
    return S_OK;
  }

 protected:
  void teardown() override {
    content.Reset();
    headers.Reset();
  }
};

// Completes once; `done` runs then, on the UI thread, after the call.
class Deferral final : public Object<StubICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : Object("Deferral"), m_done(std::move(done)) {}
  bool completed = false;
  HRESULT STDMETHODCALLTYPE Complete() override {
    check_thread(kind(), "Complete");
    // The second call must stop here: m_done has already been moved out, and the request it
    // finishes must be journaled once only.
    if (completed) {
      fault("a deferral was completed twice");
      return kInvalidState;
    }
    completed = true;
    // Moving the function out also ends this object's hold on whatever it captured. For a resource
    // request that is the arguments object, which in turn holds this deferral, so the cycle breaks
    // once the posted task has run.
    post(std::move(m_done));
    return S_OK;
  }

 protected:
  void teardown() override {
    if (!completed)
      fault("a deferral was released without being completed");
  }

 private:
  std::function<void()> m_done;
};

class ResourceRequestedArgs final : public Object<StubICoreWebView2WebResourceRequestedEventArgs2> {
 public:
  ResourceRequestedArgs() : Object("WebResourceRequestedEventArgs") {}
  ComPtr<Request> request = make<Request>();
  // Null means that no handler answered, and the request is then journaled as going out to the
  // network. put_Response with null returns it to that state.
  ComPtr<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS source =
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  ComPtr<Deferral> deferral;
  // Set before the event is raised and moved into the deferral by the first GetDeferral, so it is
  // empty from then on.
  std::function<void()> on_deferral_done;
  bool fail_deferral = false;

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
    return give_object(value, request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** value) override {
    return give_object(value, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    check_thread(kind(), "put_Response");
    response = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** value) override {
    if (value == nullptr)
      return E_POINTER;
    // Fails before a deferral is made, so `deferral` stays null and the raiser finishes the
    // request as soon as the handlers return.
    if (fail_deferral)
      return E_FAIL;
    // The deferral takes what runs at its completion: kept here too, it
    // would keep these arguments alive for ever.
    if (!deferral)
      deferral = make<Deferral>(std::move(on_deferral_done));
    // A later call gets the same deferral with one more reference, so the handlers of one event
    // share a single completion.
    return give_object(value, deferral);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override {
    return give(value, context);
  }
  HRESULT STDMETHODCALLTYPE
  get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* value) override {
    return give(value, source);
  }

 protected:
  void teardown() override {
    request.Reset();
    response.Reset();
    deferral.Reset();
  }
};

class File final : public Object<StubICoreWebView2File> {
 public:
  explicit File(std::string path) : Object("File"), m_path(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* value) override {
    return copy_out(widen(m_path), value);
  }

 private:
  std::string m_path;
};

// Memory the program and a page's renderer share. Close ends the program's
// side: its memory is decommitted, so a write after Close faults where a real
// engine would corrupt memory quietly, and calls answer RO_E_CLOSED, as the
// IDL says. What a page was posted is its own copy (the renderer's mapping
// outlives the program's Close).
class SharedBuffer final : public Object<StubICoreWebView2SharedBuffer> {
 public:
  explicit SharedBuffer(UINT64 size);
  [[nodiscard]] bool closed() const { return m_memory == nullptr; }
  // The first `length` bytes (at most the size), while open.
  [[nodiscard]] std::string bytes(UINT64 length) const;

  HRESULT STDMETHODCALLTYPE get_Size(UINT64* value) override;
  HRESULT STDMETHODCALLTYPE get_Buffer(BYTE** value) override;
  HRESULT STDMETHODCALLTYPE Close() override;

 protected:
  void teardown() override;

 private:
  UINT64 m_size;
  // Null is what closed() tests, so it is the mark of a closed buffer as well as the address of an
  // open one.
  BYTE* m_memory;
};

class FrameCreatedArgs final : public Object<StubICoreWebView2FrameCreatedEventArgs> {
 public:
  explicit FrameCreatedArgs(ComPtr<ICoreWebView2Frame> made)
      : Object("FrameCreatedEventArgs"), frame(std::move(made)) {}
  ComPtr<ICoreWebView2Frame> frame;
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** value) override {
    return give_object(value, frame);
  }

 protected:
  void teardown() override { frame.Reset(); }
};

class ObjectCollection final : public Object<StubICoreWebView2ObjectCollectionView> {
 public:
  ObjectCollection() : Object("ObjectCollectionView") {}
  std::vector<ComPtr<IUnknown>> items;
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
    return give(value, static_cast<UINT32>(items.size()));
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    if (value == nullptr)
      return E_POINTER;
    // Indexes run from 0 to the count less one: with two items 0 and 1 are answered and 2 is
    // refused. The out-parameter is not written on refusal.
    if (index >= items.size())
      return E_INVALIDARG;
    return give_object(value, items[index]);
  }

 protected:
  void teardown() override { items.clear(); }
};

class MessageArgs final : public Object<StubICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs() : Object("WebMessageReceivedEventArgs") {}
  std::string source;
  // Must already be serialized JSON, since it is handed out as it stands: a plain string needs its
  // quotes.
  std::string message_json;
  ComPtr<ObjectCollection> objects = make<ObjectCollection>();
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    return copy_out(widen(source), value);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    return copy_out(widen(message_json), value);
  }
  HRESULT STDMETHODCALLTYPE
  get_AdditionalObjects(ICoreWebView2ObjectCollectionView** value) override {
    return give_object(value, objects);
  }

 protected:
  void teardown() override { objects.Reset(); }
};

class NavigationStartingArgs final : public Object<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs() : Object("NavigationStartingEventArgs") {}
  std::string uri;
  bool user_initiated = false;
  // Read by the raiser straight after the handlers return, so put_Cancel has to be called inside
  // the handler to stop the navigation. With several handlers the last value written counts.
  BOOL cancel = FALSE;
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(widen(uri), value); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return give(value, user_initiated);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give(value, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return give(value, id); }
};

class ContentLoadingArgs final : public Object<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs() : Object("ContentLoadingEventArgs") {}
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return give(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return give(value, id); }
};

// Reports success for every navigation that gets this far, whatever status the document's response
// carried. A test of a failed load must look at the journaled response instead.
class NavigationCompletedArgs final : public Object<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs() : Object("NavigationCompletedEventArgs") {}
  UINT64 id = 0;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give(value, TRUE); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    return give(value, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override { return give(value, id); }
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs2> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Object("ProcessFailedEventArgs"), m_kind(kind) {}
  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    return give(value, m_kind);
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* value) override {
    return give(value, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  // The value is 0xC0000005 read as a signed 32-bit int, the form in which the interface passes
  // exit codes.
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* value) override {
    if (value == nullptr)
      return E_POINTER;
    *value = -1073741819;  // an access violation's status
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* value) override {
    return copy_out(L"stand-in process", value);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

// Carries the decision on a new window back to the raiser, which reads `handled` and `new_window`
// once the handlers return. Either one set keeps the engine from opening a window of its own.
class NewWindowArgs final : public Object<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs() : Object("NewWindowRequestedEventArgs") {}
  std::string uri;
  bool user_initiated = true;
  BOOL handled = FALSE;
  ComPtr<ICoreWebView2> new_window;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(widen(uri), value); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override {
    return give_object(value, new_window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give(value, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return give(value, user_initiated);
  }

 protected:
  void teardown() override { new_window.Reset(); }
};

}  // namespace velmora::standin
