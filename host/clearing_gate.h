#pragma once

// The order of the start-up clearing (page_guard.h), the same for every
// engine: until the engine has forgotten the guarded origins' cached code
// once, no document of those origins may load, so navigations to them are
// held; anything else (the start page, which is compiled in) goes on at
// once, and the clearing runs meanwhile. A later address for a window takes
// its held address's place. Requests to clear while a clearing runs are
// merged into one more. The host does the clearing itself and tells the gate
// when it ends. UI thread only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::host {

class ClearingGate {
 public:
  // Origins as "http://localhost:3780". None: nothing to clear, the gate
  // starts open.
  explicit ClearingGate(std::vector<std::string> guarded_origins);

  // Whether `url` is a document of a guarded origin.
  [[nodiscard]] bool guards(std::string_view url) const;

  // A window navigates to `url`. True: it goes on now. False: the host
  // stops it; the gate keeps `url` for that window and hands it back when
  // the start-up clearing ends.
  [[nodiscard]] bool admit(std::string_view window_label, std::string url);

  // Whether the start-up clearing still has to end.
  [[nodiscard]] bool closed() const { return !m_open; }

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
  std::vector<std::string> m_guarded;
  bool m_open;
  bool m_clearing = false;
  bool m_again = false;
  std::vector<std::pair<std::string, std::string>> m_held;
};

}  // namespace velmora::host
