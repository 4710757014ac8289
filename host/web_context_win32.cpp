// The Edge web view's environment and each window's web view: the loader
// found beside the executable, the environment made once with the record's
// browser arguments and the identifier's data folder, the web view's
// settings, the asset origin answered from the asset table, the bridge
// origin handed to bridge_win32.cpp, the page API at every document's start
// and the backend's cached code forgotten before the first page.
//
// The loader DLL is loaded at run time rather than imported: a missing or
// broken loader then takes the same road as a missing runtime (the user is
// told, the backend is stopped, exit 101) instead of the system refusing to
// start the program with a dialog of its own.

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "host/asset_origin.h"
#include "host/bridge.h"
#include "host/bridge_request.h"
#include "host/clearing.h"
#include "host/engine.h"
#include "host/engine_win32.h"
#include "host/environment_options_win32.h"
#include "host/ui_thread.h"
#include "host/window_events.h"
#include "logging/log.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace velmora::host {
namespace {

constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr char kCreateEnvironment[] = "CreateCoreWebView2EnvironmentWithOptions";

// From the executable's own folder only, so no other folder's DLL of that
// name can stand in for it.
void find_loader(EngineState& engine) {
  auto self = platform::executable_path();
  if (!self.has_value()) {
    engine.loader_failure = self.error();
    return;
  }
  const std::filesystem::path loader = self->parent_path() / kLoaderName;
  const HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    engine.loader_failure = Error{fmt::format("{} could not be loaded: {}", loader.string(),
                                              os_error_description(static_cast<int>(code))),
                                  static_cast<int>(HRESULT_FROM_WIN32(code))};
    return;
  }
  // The module stays loaded for the life of the process.
  engine.create_environment = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironment)));
  if (engine.create_environment == nullptr) {
    const DWORD code = GetLastError();
    engine.loader_failure =
        Error{fmt::format("{} has no {}: {}", loader.string(), kCreateEnvironment,
                          os_error_description(static_cast<int>(code))),
              static_cast<int>(HRESULT_FROM_WIN32(code))};
  }
}

// Browsing data lives in the identifier's folder so it outlives the run;
// without that folder, the engine's default (empty).
std::wstring user_data_folder(const AppConfig& config, const WebViewSettings& webview) {
  if (webview.data_directory)
    return widen(*webview.data_directory);
  auto root = platform::local_app_data_dir();
  if (!root.has_value()) {
    VLOG_ERROR("app_lib", "Failed to resolve the local app data folder: {}", root.error().message);
    return {};
  }
  return (*root / widen(config.identifier)).wstring();
}

void environment_ready(App::State& state, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    engine_failed(state, hresult_error(kCreateEnvironment, FAILED(result) ? result : E_POINTER));
    return;
  }
  state.environment = environment;
  state.engine_restarting = false;
  auto waiters = std::move(state.environment_waiters);
  state.environment_waiters.clear();
  for (auto& waiter : waiters) waiter(environment);
}

// Calls `ready` with the shared environment once it exists; never when the
// engine cannot start (engine_failed ends the run instead).
void with_environment(App::State& state, std::function<void(ICoreWebView2Environment*)> ready) {
  if (state.environment) {
    ready(state.environment.Get());
    return;
  }
  state.environment_waiters.push_back(std::move(ready));
  if (state.environment_requested)
    return;
  state.environment_requested = true;
  if (state.loader_failure) {
    // Reported once setup has returned: the run's exit stops what it started.
    Error error = *state.loader_failure;
    error.message = fmt::format("{} ({})", hresult_error(kCreateEnvironment, error.os_code).message,
                                error.message);
    engine_failed(state, error);
    return;
  }
  auto options = make_environment_options(state.browser_arguments);
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&state](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        environment_ready(state, result, environment);
        return S_OK;
      });
  const HRESULT started = state.create_environment(
      nullptr, state.user_data_folder.empty() ? nullptr : state.user_data_folder.c_str(),
      options.Get(), handler.Get());
  if (FAILED(started))
    engine_failed(state, hresult_error(kCreateEnvironment, started));
}

// The engine clears by kind for its whole profile, not by origin: the HTTP
// cache, service workers and the caches they keep go for every site the
// profile has seen. Those are only the shell's own and the backend's, and
// the backend is on loopback, so the cost is small. Cookies, local storage
// and IndexedDB are kept.
const COREWEBVIEW2_BROWSING_DATA_KINDS kPlantableData =
    COREWEBVIEW2_BROWSING_DATA_KINDS_DISK_CACHE | COREWEBVIEW2_BROWSING_DATA_KINDS_SERVICE_WORKERS |
    COREWEBVIEW2_BROWSING_DATA_KINDS_CACHE_STORAGE;

ComPtr<ICoreWebView2Profile2> profile_of(ICoreWebView2* webview) {
  auto with_profile = query<ICoreWebView2_13>(webview, IID_ICoreWebView2_13);
  if (!with_profile)
    return nullptr;
  ComPtr<ICoreWebView2Profile> profile;
  if (FAILED(with_profile->get_Profile(profile.GetAddressOf())) || !profile)
    return nullptr;
  return query<ICoreWebView2Profile2>(profile.Get(), IID_ICoreWebView2Profile2);
}

template <class Handler, class Callback>
ComPtr<Handler> handler_for(REFIID iid, Callback callback) {
  return make_handler<Handler>(iid, std::move(callback));
}

// Both of the shell's hosts, at any scheme and port, for every kind of
// request (documents, frames and workers): the engine resolves *.localhost to
// loopback, where anyone may listen, so none of them may go out. The older
// filter call sees only the main frame and its same-origin frames, hence the
// runtime that lacks the newer one is refused at start (webview_ready).
Result<void> add_filters(ICoreWebView2_22* webview) {
  for (const std::string_view origin : {kAssetOrigin, kBridgeOrigin}) {
    const std::string_view host = origin.substr(origin.find("://") + 3);
    for (const char* form : {"http://{}/*", "https://{}/*", "http://{}:*", "https://{}:*"}) {
      const std::wstring pattern = widen(fmt::format(fmt::runtime(form), host));
      const HRESULT added = webview->AddWebResourceRequestedFilterWithRequestSourceKinds(
          pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
          COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
      if (FAILED(added))
        return fail(hresult_error("AddWebResourceRequestedFilterWithRequestSourceKinds", added));
    }
  }
  return {};
}

void apply_settings(ICoreWebView2* webview, const WebViewSettings& config) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(webview->get_Settings(settings.GetAddressOf())) || !settings)
    return;
  settings->put_IsScriptEnabled(config.javascript_disabled ? FALSE : TRUE);
  settings->put_IsWebMessageEnabled(TRUE);  // file drops report through it
  settings->put_IsZoomControlEnabled(config.zoom_hotkeys_enabled ? TRUE : FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  if (config.user_agent) {
    if (auto with_agent = query<ICoreWebView2Settings2>(settings.Get(), IID_ICoreWebView2Settings2))
      with_agent->put_UserAgent(widen(*config.user_agent).c_str());
  }
  if (auto autofill = query<ICoreWebView2Settings4>(settings.Get(), IID_ICoreWebView2Settings4))
    autofill->put_IsGeneralAutofillEnabled(config.general_autofill_enabled ? TRUE : FALSE);
}

const WebViewSettings& webview_settings(const App::State& state, const NativeWindow& window) {
  static const WebViewSettings kDefaults;
  for (const WindowConfig& config : state.config.windows) {
    if (config.window.label == window.label)
      return config.webview;
  }
  return kDefaults;
}

HttpAnswer plain_error(int status, std::string text) {
  return HttpAnswer{status, std::string(kTextContentType), std::move(text), {}};
}

// Only the shell's own hosts pass the filters, so every request that comes
// here is answered here, on every path: one left unanswered would go on to
// whoever listens on loopback.
void on_resource_request(App::State& state, NativeWindow& window, ICoreWebView2* sender,
                         ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoTaskString uri;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request ||
      FAILED(request->get_Uri(uri.out()))) {
    respond(state, args, plain_error(500, "the request could not be read"));
    return;
  }
  const std::string url = uri.utf8();
  if (path_under(url, kBridgeOrigin)) {
    serve_bridge_request(state, window, sender, args);
    return;
  }
  // Compiled-in pages only: never the network, never the disk.
  if (const auto path = path_under(url, kAssetOrigin)) {
    respond(state, args, answer_asset(state.config.assets, *path));
    return;
  }
  // Another scheme or port of the two hosts: nothing of the program's.
  respond(state, args, plain_error(404, "not one of the program's origins"));
}

void webview_ready(App::State& state, NativeWindow& window, ICoreWebView2Controller* controller) {
  window.controller = controller;
  if (FAILED(controller->get_CoreWebView2(window.webview.GetAddressOf())) || !window.webview) {
    engine_failed(state, Error::text("the web engine made a controller without a web view"));
    return;
  }
  ICoreWebView2* webview = window.webview.Get();
  // Filters for every kind of request (workers too) and their source on
  // each request came with ICoreWebView2_22; an older runtime would let
  // requests to the program's hosts out.
  auto current = query<ICoreWebView2_22>(webview, IID_ICoreWebView2_22);
  if (!current) {
    engine_failed(state, Error{"the Microsoft Edge WebView2 Runtime lacks ICoreWebView2_22",
                               static_cast<int>(kRuntimeTooOld)});
    return;
  }
  apply_settings(webview, webview_settings(state, window));
  if (auto filtered = add_filters(current.Get()); !filtered.has_value()) {
    engine_failed(state, filtered.error());
    return;
  }

  App::State* run = &state;
  const std::string label = window.label;
  subscribe(window, &ICoreWebView2::add_WebResourceRequested,
            &ICoreWebView2::remove_WebResourceRequested,
            handler_for<ICoreWebView2WebResourceRequestedEventHandler>(
                IID_ICoreWebView2WebResourceRequestedEventHandler,
                [run, label](ICoreWebView2* sender,
                             ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                  if (NativeWindow* target = run->find(label))
                    on_resource_request(*run, *target, sender, args);
                  return S_OK;
                }),
            "add_WebResourceRequested");
  // A new document: the old page's channels and listeners are gone with it.
  subscribe(
      window, &ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
      handler_for<ICoreWebView2ContentLoadingEventHandler>(
          IID_ICoreWebView2ContentLoadingEventHandler,
          [run, label](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
            if (NativeWindow* target = run->find(label)) {
              page_replaced(*target);
              target->address = page_url(*target);
              // The answer is in and none of the new document's
              // scripts has run: its calls are judged by this commit,
              // and a refused one gives way to the refusal page.
              // The engine's error page came from no server: it is
              // judged as a document of no origin.
              BOOL error_page = FALSE;
              if (FAILED(args->get_IsErrorPage(&error_page)))
                error_page = FALSE;
              if (const auto& committed = run->page_guard.document_committed) {
                const CommitVerdict verdict = committed(DocumentCommit{
                    target->label, target->label, error_page ? "" : page_url(*target)});
                if (verdict != CommitVerdict::Show)
                  show_refusal(*target, verdict);
              }
            }
            return S_OK;
          }),
      "add_ContentLoading");
  // Top-level navigations only (frames have an event of their own): one to
  // a guarded origin waits until the start-up clearing has ended.
  subscribe(
      window, &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
      handler_for<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [run, label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            if (!run->clearing_gate.closed())
              return S_OK;
            CoTaskString uri;
            if (FAILED(args->get_Uri(uri.out())))
              return S_OK;
            if (!run->clearing_gate.admit(label, uri.utf8()))
              args->put_Cancel(TRUE);
            return S_OK;
          }),
      "add_NavigationStarting");
  watch_process_failures(state, window);
  watch_new_windows(state, window);
  watch_frames(state, window);

  attach_page_api(window);
  if (webview_settings(state, window).drag_drop_enabled)
    attach_file_drop(window);

  RECT client{};
  GetClientRect(window.hwnd, &client);
  controller->put_Bounds(client);
  controller->put_IsVisible(IsWindowVisible(window.hwnd) ? TRUE : FALSE);
  if (GetForegroundWindow() == window.hwnd)
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  if (window.pending_url) {
    const std::string url = std::move(*window.pending_url);
    window.pending_url.reset();
    load_url(window, url);
  }
  // The start-up clearing, when it waited for a web view: held navigations
  // go on once it ends.
  if (std::exchange(state.clearing_waits_for_webview, false))
    start_clearing(state);
}

}  // namespace

void start_clearing(App::State& state) {
  ICoreWebView2* webview = nullptr;
  for (const auto& window : state.windows) {
    if (window->webview) {
      webview = window->webview.Get();
      break;
    }
  }
  if (webview == nullptr) {
    state.clearing_waits_for_webview = true;
    return;
  }
  auto profile = profile_of(webview);
  if (!profile) {
    // A runtime too old to clear: its pages are not held for ever.
    VLOG_WARN("app_lib", "Failed to clear the cached pages of the backend: {}",
              "the web engine cannot clear browsing data");
    clearing_done(state, false);
    return;
  }
  auto handler = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>(
      IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [&state](HRESULT result) -> HRESULT {
        if (FAILED(result)) {
          VLOG_WARN("app_lib", "Failed to clear the cached pages of the backend: {}",
                    hresult_error("ClearBrowsingData", result).message);
        }
        clearing_done(state, SUCCEEDED(result));
        return S_OK;
      });
  if (const HRESULT started = profile->ClearBrowsingData(kPlantableData, handler.Get());
      FAILED(started)) {
    VLOG_WARN("app_lib", "Failed to clear the cached pages of the backend: {}",
              hresult_error("ClearBrowsingData", started).message);
    clearing_done(state, false);
  }
}

void engine_failed(App::State& state, const Error& error) {
  post_to_ui([&state, error] {
    if (state.startup_failure || state.exiting)
      return;
    VLOG_ERROR("app_lib", "{}", error.message);
    state.startup_failure = error.message;
    for (const auto& window : state.windows) set_window_shown(*window, false);
    tell_user_engine_failed(state, error);
    state.exit_request(101, false);
  });
}

void log_engine_error(const Error& error) {
  VLOG_ERROR("app_lib", "{}", error.message);
}

Result<void> create_web_context(App::State& state) {
  const WebViewSettings defaults;
  const WebViewSettings& webview =
      state.config.windows.empty() ? defaults : state.config.windows.front().webview;
  state.user_data_folder = user_data_folder(state.config, webview);
  // The record's arguments (they replace the engine's default extras), and no
  // back/forward cache: a page restored from it is the same document, yet
  // ContentLoading reports it as a new one, and a refused document must
  // never come back to be judged again. The record has no --disable-features
  // of its own for this one to override.
  state.browser_arguments =
      widen(webview.additional_browser_args + " --disable-features=BackForwardCache");
  find_loader(state);
  register_bridge(state);
  std::optional<std::filesystem::path> marker;
  if (!state.user_data_folder.empty() && !webview.incognito)
    marker = std::filesystem::path(state.user_data_folder) / kClearingMarkerName;
  connect_clearing(state, std::move(marker));
  return {};
}

void start_webview(App::State& state, NativeWindow& window) {
  const std::string label = window.label;
  with_environment(state, [&state, label](ICoreWebView2Environment* environment) {
    NativeWindow* target = state.find(label);
    if (target == nullptr)
      return;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&state, label](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
          if (FAILED(result) || controller == nullptr) {
            engine_failed(state, hresult_error("CreateCoreWebView2Controller",
                                               FAILED(result) ? result : E_POINTER));
            return S_OK;
          }
          NativeWindow* ready = state.find(label);
          if (ready == nullptr) {
            controller->Close();  // its window went while the engine worked
            return S_OK;
          }
          webview_ready(state, *ready, controller);
          return S_OK;
        });
    const HRESULT started = environment->CreateCoreWebView2Controller(target->hwnd, handler.Get());
    if (FAILED(started))
      engine_failed(state, hresult_error("CreateCoreWebView2Controller", started));
  });
}

void open_start_page(App::State& state, NativeWindow& window, std::string_view url) {
  // The start page is served through WebResourceRequested as any other
  // asset, and shows while the start-up clearing runs; its hand-over to the
  // backend waits for the clearing (NavigationStarting in webview_ready).
  // Until the web view exists the address waits in the window.
  begin_startup_clearing(state);
  load_url(window, url);
}

}  // namespace velmora::host
