#pragma once

// Whether the document a web view shows may use the workstation grant. The
// grant holds only while every listener the backend's port can lead to is
// ours; a document is judged when its web view commits it, and a document
// that was loaded while another user's listener was there stays refused for
// its whole life, whatever the listeners look like later (that listener may
// have served it, then gone). Plain data, no lock: the permission check
// guards it.

#include <map>
#include <string>
#include <string_view>

namespace velmora::bridge {

// The backend's page origins: http://localhost:3780 and http://127.0.0.1:3780
// (the URL patterns of the workstation grant). Both lead to the same port.
[[nodiscard]] bool is_workstation_origin(std::string_view origin);

// The origin of a committed document's URL, "scheme://host[:port]" as
// engines serialise it, or empty when the URL has none (about:blank, data:).
[[nodiscard]] std::string origin_of_url(std::string_view url);

class DocumentTrust {
 public:
  // `webview` committed a new document of `origin`. `listeners_trusted` is the
  // listener check's answer at that moment; it matters only for a workstation
  // document. Replaces whatever the web view showed before, and says whether
  // that was a workstation document judged untrusted.
  bool committed(std::string_view webview, std::string_view origin, bool listeners_trusted);
  // The listener check failed while `webview` showed its current document:
  // that document is refused from now on. Nothing for an unknown web view.
  void distrust(std::string_view webview);
  // A web view that has gone.
  void forget(std::string_view webview);
  // Whether a call from `origin` in `webview` may use the workstation grant:
  // `origin` is a workstation origin, and the web view's current document is
  // a workstation document judged trusted at its commit and not since. A web
  // view whose commits nobody reported is refused.
  [[nodiscard]] bool admits(std::string_view webview, std::string_view origin) const;

 private:
  struct Document {
    bool workstation = false;
    bool trusted = false;
  };
  std::map<std::string, Document, std::less<>> m_documents;
};

}  // namespace velmora::bridge
