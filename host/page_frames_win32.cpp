// The child frames of a window's page, as the Edge web view tells of them
// (ICoreWebView2_4's FrameCreated), each with the address of the document it
// shows: a file read a child frame asks to receive beside the answer is
// posted to the frames showing the caller's origin (shared_buffer_win32.cpp),
// as the main document's are posted to it. Deeper frames take the bytes in
// the answer (the page API asks for delivery from the first level only).
//
// A frame's address is the one its last navigation started with, taken when
// that navigation's content begins to load; a navigation of the main
// document replaces every frame, which the engine reports destroyed.

#include <memory>
#include <string>
#include <utility>

#include "host/engine_win32.h"
#include "host/ui_thread.h"

namespace velmora::host {
namespace {

PageFrame* find_frame(App::State* run, const std::string& label, std::uint64_t id) {
  NativeWindow* window = run->find(label);
  if (window == nullptr)
    return nullptr;
  for (const auto& frame : window->frames) {
    if (frame->id == id)
      return frame.get();
  }
  return nullptr;
}

void drop_frame(App::State* run, const std::string& label, std::uint64_t id) {
  NativeWindow* window = run->find(label);
  if (window == nullptr)
    return;
  std::erase_if(window->frames, [id](const std::unique_ptr<PageFrame>& frame) {
    if (frame->id != id)
      return false;
    for (auto& remove : frame->unsubscribe) remove();
    return true;
  });
}

// Starts following `frame`; its events find it again by id, so none holds a
// pointer into the window.
void follow(App::State* run, const std::string& label, ComPtr<ICoreWebView2Frame> frame) {
  NativeWindow* window = run->find(label);
  if (window == nullptr || !frame)
    return;
  auto entry = std::make_unique<PageFrame>();
  entry->id = ++window->frames_made;
  entry->frame = frame;
  const std::uint64_t id = entry->id;
  auto& registrations = entry->unsubscribe;
  if (auto navigating = query<ICoreWebView2Frame2>(frame.Get(), IID_ICoreWebView2Frame2)) {
    listen(registrations, navigating, &ICoreWebView2Frame2::add_NavigationStarting,
           &ICoreWebView2Frame2::remove_NavigationStarting,
           make_handler<ICoreWebView2FrameNavigationStartingEventHandler>(
               IID_ICoreWebView2FrameNavigationStartingEventHandler,
               [run, label, id](ICoreWebView2Frame*,
                                ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                 PageFrame* tracked = find_frame(run, label, id);
                 CoTaskString uri;
                 UINT64 navigation = 0;
                 if (tracked != nullptr && SUCCEEDED(args->get_Uri(uri.out())) &&
                     SUCCEEDED(args->get_NavigationId(&navigation))) {
                   tracked->starting_id = navigation;
                   tracked->starting_address = uri.utf8();
                 }
                 return S_OK;
               }),
           "add_NavigationStarting (frame)");
    listen(registrations, navigating, &ICoreWebView2Frame2::add_ContentLoading,
           &ICoreWebView2Frame2::remove_ContentLoading,
           make_handler<ICoreWebView2FrameContentLoadingEventHandler>(
               IID_ICoreWebView2FrameContentLoadingEventHandler,
               [run, label, id](ICoreWebView2Frame*,
                                ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
                 PageFrame* tracked = find_frame(run, label, id);
                 UINT64 navigation = 0;
                 if (tracked == nullptr || FAILED(args->get_NavigationId(&navigation)))
                   return S_OK;
                 // A document nobody saw start has no address we could trust.
                 tracked->address =
                     navigation == tracked->starting_id ? tracked->starting_address : "";
                 tracked->starting_address.clear();
                 return S_OK;
               }),
           "add_ContentLoading (frame)");
  }
  listen(registrations, frame, &ICoreWebView2Frame::add_Destroyed,
         &ICoreWebView2Frame::remove_Destroyed,
         make_handler<ICoreWebView2FrameDestroyedEventHandler>(
             IID_ICoreWebView2FrameDestroyedEventHandler,
             [run, label, id](ICoreWebView2Frame*, IUnknown*) -> HRESULT {
               // Its registrations go too: not from inside one of its events.
               post_to_ui([run, label, id] { drop_frame(run, label, id); });
               if (PageFrame* tracked = find_frame(run, label, id))
                 tracked->address.clear();
               return S_OK;
             }),
         "add_Destroyed (frame)");
  window->frames.push_back(std::move(entry));
}

void track_frame(App::State* run, const std::string& label,
                 ICoreWebView2FrameCreatedEventArgs* args) {
  ComPtr<ICoreWebView2Frame> frame;
  if (args != nullptr && SUCCEEDED(args->get_Frame(frame.GetAddressOf())))
    follow(run, label, std::move(frame));
}

}  // namespace

void watch_frames(App::State& state, NativeWindow& window) {
  auto webview = query<ICoreWebView2_4>(window.webview.Get(), IID_ICoreWebView2_4);
  if (!webview)
    return;
  App::State* run = &state;
  listen(window.unsubscribe, webview, &ICoreWebView2_4::add_FrameCreated,
         &ICoreWebView2_4::remove_FrameCreated,
         make_handler<ICoreWebView2FrameCreatedEventHandler>(
             IID_ICoreWebView2FrameCreatedEventHandler,
             [run, label = window.label](ICoreWebView2*,
                                         ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
               track_frame(run, label, args);
               return S_OK;
             }),
         "add_FrameCreated");
}

void forget_frames(NativeWindow& window) {
  for (const auto& frame : window.frames) {
    for (auto& remove : frame->unsubscribe) remove();
  }
  window.frames.clear();
}

}  // namespace velmora::host
