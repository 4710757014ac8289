// Page file reads delivered as WebView2 shared buffers: the file, opened and
// checked where the permission check ran, is read into a buffer the engine
// shares with the page's renderer, posted read-only with the call's id to the
// calling page's main document or, for a child frame's call, to the frames
// showing the caller's origin (page_frames_win32.cpp), and closed on our
// side. The page API resolves the call with a Uint8Array over the buffer (its
// sharedbufferreceived listener; another frame's page API releases a buffer
// that is not for one of its calls). A runtime without the interfaces
// (before 1.0.1661.34) gets the bytes through the request path, logged once;
// so does a frame's call when no frame of its origin is known.
//
// The WebView2 runtime cannot run on the build machines: this is built, and
// its plain parts (host/shared_buffer.h, the page API's matching) are tested
// without it.

#include <memory>
#include <string>
#include <utility>

#include "host/bridge_request.h"
#include "host/direct_read.h"
#include "host/shared_buffer.h"
#include "host/ui_thread.h"

namespace velmora::host {
namespace {

// The buffer stays ours, on the UI thread, until posted; a worker fills its
// memory meanwhile.
struct SharedRead {
  ComPtr<ICoreWebView2SharedBuffer> buffer;
  BYTE* memory = nullptr;
  ReplyFile file;
};

ComPtr<ICoreWebView2_17> posting_view(const NativeWindow& window) {
  return query<ICoreWebView2_17>(window.webview.Get(), IID_ICoreWebView2_17);
}

ComPtr<ICoreWebView2Environment12> buffer_maker(const App::State& state) {
  return query<ICoreWebView2Environment12>(state.environment.Get(), IID_ICoreWebView2Environment12);
}

// Nothing showing the caller's origin was there to post to.
constexpr HRESULT kNoTarget = E_ABORT;

// Posts the buffer to the main document of `window`'s page when it shows
// `origin`; kNoTarget when it does not.
HRESULT post_to_page(NativeWindow& window, ICoreWebView2SharedBuffer* buffer,
                     const std::string& origin, const std::wstring& data) {
  const auto view = posting_view(window);
  CoTaskString source;
  if (!view || FAILED(view->get_Source(source.out())) ||
      !path_under(source.utf8(), origin).has_value())
    return kNoTarget;
  return view->PostSharedBufferToScript(buffer, COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY,
                                        data.c_str());
}

// Posts the buffer to every frame of `window`'s page showing `origin` (the
// request does not tell which of them called; the call's id, which only the
// caller knows, picks it out there). Succeeds when any post did.
HRESULT post_to_frames(NativeWindow& window, ICoreWebView2SharedBuffer* buffer,
                       const std::string& origin, const std::wstring& data) {
  HRESULT result = kNoTarget;
  for (const auto& frame : window.frames) {
    const auto posting = query<ICoreWebView2Frame4>(frame->frame.Get(), IID_ICoreWebView2Frame4);
    if (!posting || !path_under(frame->address, origin).has_value())
      continue;
    const HRESULT posted = posting->PostSharedBufferToScript(
        buffer, COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY, data.c_str());
    if (SUCCEEDED(posted) || result == kNoTarget)
      result = posted;
  }
  return result;
}

// Posts the filled buffer where `target` says, then closes it on our side.
// With nowhere to post it, the bytes go in the answer after all.
CommandReply post(App::State& state, const std::string& label, DeliverTo target,
                  const std::string& call_id, const std::string& origin, SharedRead& read,
                  std::size_t length) {
  NativeWindow* window = state.find(label);
  const std::wstring data = widen(shared_buffer_data(call_id, length));
  HRESULT posted = kNoTarget;
  if (window != nullptr) {
    posted = target == DeliverTo::Page ? post_to_page(*window, read.buffer.Get(), origin, data)
                                       : post_to_frames(*window, read.buffer.Get(), origin, data);
  }
  if (posted == kNoTarget) {
    if (target == DeliverTo::Frame)
      log_direct_read_fallback("no frame of the calling page's origin is known to the engine");
    ReplyBytes bytes{std::string(reinterpret_cast<const char*>(read.memory), length)};
    read.buffer->Close();
    return bytes;
  }
  read.buffer->Close();
  if (FAILED(posted))
    return std::unexpected("Failed to read file: " +
                           hresult_error("PostSharedBufferToScript", posted).message);
  return std::move(read.file);
}

}  // namespace

bool can_deliver_files(const App::State& state, const NativeWindow& window) {
  if (buffer_maker(state) && posting_view(window))
    return true;
  log_direct_read_fallback("this WebView2 runtime has no shared buffers (before 1.0.1661.34)");
  return false;
}

void deliver_file(App::State& state, NativeWindow& window, DeliverTo target, std::string call_id,
                  std::string origin, ReplyFile file, std::function<void(CommandReply)> done) {
  auto read = std::make_shared<SharedRead>();
  read->file = std::move(file);
  const auto maker = buffer_maker(state);
  const HRESULT made =
      maker ? maker->CreateSharedBuffer(read->file.file->size(), read->buffer.GetAddressOf())
            : E_NOINTERFACE;
  if (FAILED(made) || FAILED(read->buffer->get_Buffer(&read->memory))) {
    log_direct_read_fallback(hresult_error("CreateSharedBuffer", made).message);
    answer_with_bytes(state, std::move(read->file), std::move(done));
    return;
  }
  // Only the memory goes to the worker; the buffer's interface stays on the
  // UI thread, which owns it.
  state.app->spawn([&state, read, label = window.label, target, call_id = std::move(call_id),
                    origin = std::move(origin), done = std::move(done),
                    memory = reinterpret_cast<char*>(read->memory),
                    size = static_cast<std::size_t>(read->file.file->size()),
                    stop = state.pool->stopping()]() mutable {
    auto filled = platform::read_into(*read->file.file, memory, size, stop);
    post_to_ui([&state, read = std::move(read), label = std::move(label), target,
                call_id = std::move(call_id), origin = std::move(origin), done = std::move(done),
                filled = std::move(filled)]() mutable {
      if (!filled.has_value()) {
        read->buffer->Close();
        done(std::unexpected("Failed to read file: " + filled.error().message));
        return;
      }
      done(post(state, label, target, call_id, origin, *read, *filled));
    });
  });
}

}  // namespace velmora::host
