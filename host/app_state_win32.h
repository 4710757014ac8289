#pragma once

// The Win32 + Edge web view parts of App::State and of a window; app_state.h
// builds on them. Included only through host/app_state.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/com_win32.h"

namespace velmora::host {

// A frame of a window's page the engine has told of (page_frames_win32.cpp).
struct PageFrame {
  std::uint64_t id = 0;
  ComPtr<ICoreWebView2Frame> frame;
  // The address of the document it shows; empty before its first.
  std::string address;
  // The navigation started last (a newer one replaces it in the frame), by
  // the engine's id, until its content loads.
  UINT64 starting_id = 0;
  std::string starting_address;
  std::vector<std::function<void()>> unsubscribe;
};

struct EngineWindow {
  HWND hwnd = nullptr;  // destroyed with DestroyWindow, never by its owner's destructor
  // Both null until the engine has made the web view (asynchronously), and
  // for good when it could not.
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  // The first page, kept until the web view exists and its document-created
  // scripts are in place.
  std::optional<std::string> pending_url;
  // Document-created scripts whose completion has not come yet: a document
  // loaded before then may lack them.
  int scripts_pending = 0;
  // The address of the document shown last, where the web view comes back
  // after its browser process has ended.
  std::string address;
  // Event registrations, removed when the window goes.
  std::vector<std::function<void()>> unsubscribe;
  // The page's frames, as the engine tells of them; the main document is
  // not among them.
  std::vector<std::unique_ptr<PageFrame>> frames;
  std::uint64_t frames_made = 0;
};

// What every web view of the run shares: the engine's environment, made once
// for the first window, and the windows waiting for it.
struct EngineState {
  // The loader's CreateCoreWebView2EnvironmentWithOptions, or the reason
  // there is none (the loader DLL is missing or lacks it).
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment = nullptr;
  std::optional<Error> loader_failure;
  // Browsing data folder; empty for the engine's default.
  std::wstring user_data_folder;
  std::wstring browser_arguments;
  ComPtr<ICoreWebView2Environment> environment;
  bool environment_requested = false;
  // Callbacks waiting for the environment: each gets it, or null on failure.
  std::vector<std::function<void(ICoreWebView2Environment*)>> environment_waiters;
  // The engine clears through a web view's profile, so a clearing asked
  // for before any web view exists waits for the first one.
  bool clearing_waits_for_webview = false;
  // The engine's processes ended lately (engine_events_win32.cpp): web views
  // are made again or reloaded until they end too often.
  std::vector<std::chrono::steady_clock::time_point> engine_failures;
  bool engine_restarting = false;
};

namespace detail {
// ui_thread_win32.cpp: makes the calling thread the UI thread, with the
// message-only window that post_to_ui wakes.
[[nodiscard]] Result<void> start_ui_queue();
// Runs the tasks already queued (those posted before the loop started).
void wake_ui_queue();
}  // namespace detail

}  // namespace velmora::host
