// Page file reads delivered as WebView2 shared buffers: the file, opened and
// checked where the permission check ran, is read into a buffer the engine
// shares with the page's renderer, posted read-only to the calling page with
// the call's id, and closed on our side. The page API resolves the call with
// a Uint8Array over the buffer (its sharedbufferreceived listener). A runtime
// without the interfaces (before 1.0.1661.34) gets the bytes through the
// request path, logged once.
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

// Posts the filled buffer to `window`'s page, when its document is still of
// the calling origin, and closes it on our side.
CommandReply post(App::State& state, const std::string& label, const std::string& call_id,
                  const std::string& origin, SharedRead& read, std::size_t length) {
  NativeWindow* window = state.find(label);
  auto view = window ? posting_view(*window) : nullptr;
  CoTaskString source;
  if (view)
    view->get_Source(source.out());
  HRESULT posted = E_ABORT;
  if (view && path_under(source.utf8(), origin).has_value()) {
    posted = view->PostSharedBufferToScript(read.buffer.Get(),
                                            COREWEBVIEW2_SHARED_BUFFER_ACCESS_READ_ONLY,
                                            widen(shared_buffer_data(call_id, length)).c_str());
  }
  read.buffer->Close();
  if (posted == E_ABORT)
    return std::unexpected(std::string("Failed to read file: the page no longer waits"));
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

void deliver_file(App::State& state, NativeWindow& window, std::string call_id, std::string origin,
                  ReplyFile file, std::function<void(CommandReply)> done) {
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
  state.app->spawn([&state, read, label = window.label, call_id = std::move(call_id),
                    origin = std::move(origin), done = std::move(done),
                    memory = reinterpret_cast<char*>(read->memory),
                    size = static_cast<std::size_t>(read->file.file->size()),
                    stop = state.pool->stopping()]() mutable {
    auto filled = platform::read_into(*read->file.file, memory, size, stop);
    post_to_ui([&state, read = std::move(read), label = std::move(label),
                call_id = std::move(call_id), origin = std::move(origin), done = std::move(done),
                filled = std::move(filled)]() mutable {
      if (!filled.has_value()) {
        read->buffer->Close();
        done(std::unexpected("Failed to read file: " + filled.error().message));
        return;
      }
      done(post(state, label, call_id, origin, *read, *filled));
    });
  });
}

}  // namespace velmora::host
