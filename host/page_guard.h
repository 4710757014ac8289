#pragma once

// What the program is told about the documents its web views show, and what
// it may ask the host to forget. Engine-free: both hosts fill it in the same
// way. Everything here runs on the UI thread.
//
//   builder.permission_check(guard.check).page_guard(guard.pages);

#include <functional>
#include <string>
#include <vector>

namespace velmora::host {

// A web view has committed a new top-level document: the engine has the
// answer's headers and the document will replace the old one; none of its
// scripts has run yet. `url` is the document's address after redirects.
struct DocumentCommit {
  std::string window_label;
  std::string webview_label;
  std::string url;
};

// What the host does with a committed document.
enum class CommitVerdict {
  Show,
  // The permission check refuses this workstation document: the host does
  // not show it, but the start page in its refusal state
  // (refusal_page_address in bridge_request.h), which says why.
  RefusedOtherUser,   // another user's program was seen on the backend's port
  RefusedUnverified,  // whose program answered could not be told
};

struct PageGuard {
  // Origins ("http://localhost:3780") whose pages get the page API besides
  // the asset origin's; a page or frame of any other origin finds no
  // window.velmora. The host also forgets their engine-kept code and answers:
  // the HTTP cache (memory and disk), service worker registrations and the
  // caches they keep; cookies, local storage and IndexedDB stay. That is done
  // whenever the cleaner below is called, and at start-up, before any
  // document of those origins loads (navigations to them wait for it; the
  // start page shows meanwhile), when an earlier run asked for it and did not
  // finish. The engine keeps no page of those origins in its back/forward
  // cache: a document that was refused never comes back.
  std::vector<std::string> page_origins;
  // Called at every commit of a top-level document, before the new
  // document's first bridge call can arrive. WebKitGTK: "load-changed" with
  // WEBKIT_LOAD_COMMITTED; WebView2: ContentLoading (NavigationCompleted comes
  // after the document's scripts). Nothing set: every document is shown.
  std::function<CommitVerdict(const DocumentCommit&)> document_committed;
  // Called once while the application is built, with the host's function that
  // clears the guarded origins' data. Calls to that function while a clearing
  // runs are merged into one more. UI thread.
  std::function<void(std::function<void()> clear)> connect_cleaner;
};

}  // namespace velmora::host
