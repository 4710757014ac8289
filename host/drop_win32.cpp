// File drops on the Edge web view. The web view's browser process owns the
// window under the cursor, so a drop target of our own window never sees a
// drop, and the engine gives no path for a drop it refuses. Instead every
// document gets, at its start, a capture listener on `window` that takes any
// drag carrying files away from the engine (so a dropped file is never
// opened, in the top document or a frame) and hands the dropped File
// objects back to the host, which reads their paths from the engine's
// ICoreWebView2File and tells the page with kDropEventName, if the page is
// one of the program's own: a dropped file's full path is the user's, never a
// web site's. Drags without files (drag and drop inside the page) are left
// alone.

#include <filesystem>
#include <memory>

#include "host/asset_origin.h"
#include "host/bridge_request.h"
#include "host/command_args.h"
#include "host/engine_win32.h"
#include "logging/log.h"

namespace velmora::host {
namespace {

constexpr std::string_view kScript = R"js(
(() => {
  const carriesFiles = (event) =>
    !!event.dataTransfer && Array.prototype.includes.call(event.dataTransfer.types || [], "Files");
  const refuse = (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type === "dragover" || event.type === "dragenter") event.dataTransfer.dropEffect = "copy";
  };
  window.addEventListener("dragenter", refuse, true);
  window.addEventListener("dragover", refuse, true);
  window.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    refuse(event);
    const webview = window.chrome && window.chrome.webview;
    if (webview && webview.postMessageWithAdditionalObjects && event.dataTransfer.files.length > 0) {
      webview.postMessageWithAdditionalObjects(
        { velmoraFileDrop: { x: event.clientX, y: event.clientY } }, event.dataTransfer.files);
    }
  }, true);
})();
)js";

nlohmann::json dropped_paths(ICoreWebView2WebMessageReceivedEventArgs* args) {
  nlohmann::json paths = nlohmann::json::array();
  auto with_objects = query<ICoreWebView2WebMessageReceivedEventArgs2>(
      args, IID_ICoreWebView2WebMessageReceivedEventArgs2);
  ComPtr<ICoreWebView2ObjectCollectionView> objects;
  if (!with_objects || FAILED(with_objects->get_AdditionalObjects(objects.GetAddressOf())) ||
      !objects)
    return paths;
  UINT32 count = 0;
  objects->get_Count(&count);
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IUnknown> object;
    if (FAILED(objects->GetValueAtIndex(i, object.GetAddressOf())))
      continue;
    auto file = query<ICoreWebView2File>(object.Get(), IID_ICoreWebView2File);
    LPWSTR raw = nullptr;
    if (!file || FAILED(file->get_Path(&raw)) || raw == nullptr)
      continue;
    // UTF-16 as it is, lone surrogates too (path_json keeps them).
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> path(raw, CoTaskMemFree);
    paths.push_back(path_json(std::filesystem::path(std::wstring(path.get()))));
  }
  return paths;
}

void on_message(App::State& state, const std::string& label,
                ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString text;
  if (FAILED(args->get_WebMessageAsJson(text.out())))
    return;
  const auto message = nlohmann::json::parse(text.utf8(), nullptr, false);
  if (!message.is_object() || !message.contains("velmoraFileDrop"))
    return;
  NativeWindow* window = state.find(label);
  if (window == nullptr || !window->webview)
    return;
  // Both the document that saw the drop and the one the event goes to.
  CoTaskString sender;
  CoTaskString shown;
  if (FAILED(args->get_Source(sender.out())) || FAILED(window->webview->get_Source(shown.out())) ||
      !is_own_document(sender.utf8(), state.page_guard.page_origins) ||
      !is_own_document(shown.utf8(), state.page_guard.page_origins)) {
    VLOG_WARN("app_lib",
              "Files dropped on a page that is not the program's own were not handed to it");
    return;
  }
  const nlohmann::json& at = message["velmoraFileDrop"];
  const auto coordinate = [&at](const char* key) {
    return at.is_object() && at.contains(key) && at[key].is_number() ? at[key].get<double>() : 0.0;
  };
  nlohmann::json paths = dropped_paths(args);
  if (paths.empty())
    return;
  dispatch_page_event(*window, kDropEventName,
                      {{"paths", std::move(paths)},
                       {"position", {{"x", coordinate("x")}, {"y", coordinate("y")}}}});
}

}  // namespace

void attach_file_drop(NativeWindow& window) {
  if (!window.webview)
    return;
  add_document_script(window, kScript);
  App::State* state = window.state;
  const std::string label = window.label;
  auto handler = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [state, label](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        on_message(*state, label, args);
        return S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT added = window.webview->add_WebMessageReceived(handler.Get(), &token);
      FAILED(added)) {
    VLOG_ERROR("app_lib", "{}", hresult_error("add_WebMessageReceived", added).message);
    return;
  }
  window.unsubscribe.push_back(
      [webview = window.webview, token] { webview->remove_WebMessageReceived(token); });
}

}  // namespace velmora::host
