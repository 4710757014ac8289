#pragma once

// The order of the start-up clearing (page_guard.h) and the pages it holds
// back, the same for every engine: each window's first page waits until the
// engine has forgotten the guarded origins' cached code once, a later address
// for such a window takes its first page's place, and requests to clear
// while a clearing runs are merged into one more. The host does the clearing
// itself and tells the gate when it ends. UI thread only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::host {

class ClearingGate {
 public:
  // With nothing guarded there is nothing to clear: the gate starts open.
  explicit ClearingGate(bool guarded) : m_open(!guarded) {}

  // A window's first page. True: load it now. False: it is held until the
  // start-up clearing ends; begin_clearing() says whether to start one.
  [[nodiscard]] bool admit_first_page(std::string window_label, std::string url);
  // Any later address for a window. True when that window's first page is
  // still held: `url` is held in its place and must not be loaded now.
  [[nodiscard]] bool replace_held(std::string_view window_label, std::string url);
  // A clearing is wanted. True: the host starts one now. False: one runs,
  // and one more follows it.
  [[nodiscard]] bool begin_clearing();

  struct Ended {
    // (window label, address) to load now, in the order they came.
    std::vector<std::pair<std::string, std::string>> release;
    // Another clearing was asked for meanwhile. It counts as begun: the
    // host starts it now, and calls clearing_ended() when it ends.
    bool clear_again = false;
  };
  // The host's clearing has ended, whether or not it succeeded: a failure
  // is logged by the host, and holding pages for ever would help no one.
  [[nodiscard]] Ended clearing_ended();

  [[nodiscard]] bool clearing() const { return m_clearing; }

 private:
  bool m_open;
  bool m_clearing = false;
  bool m_again = false;
  std::vector<std::pair<std::string, std::string>> m_held;
};

}  // namespace velmora::host
