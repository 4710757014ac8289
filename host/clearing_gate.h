#pragma once

// The order of the clearings (page_guard.h), the same for every engine. A
// clearing is asked for when a document the program does not trust commits,
// and again when it is gone; before that document can run, the host writes
// a marker beside the engine's data. What such a document left may still be
// on its way into the engine's cache when a clearing during the run ends, so
// only a clearing at start-up removes the marker. A marker found at start-up
// means an earlier run met such a document: then, until the engine has
// forgotten the guarded origins' cached code once, no document of those
// origins may load, so navigations to them are held; anything else (the
// start page, which is compiled in) goes on at once, and the clearing runs
// meanwhile. A later address for a window takes its held address's place.
// With no marker, nothing is cleared at start-up and nothing waits. Requests
// to clear while a clearing runs are merged into one more. The host does the
// clearing itself and tells the gate when it ends. UI thread only.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::host {

class ClearingGate {
 public:
  // Origins as "http://localhost:3780". `startup_clearing`: the marker was
  // found. Without it, or with no origins, the gate starts open.
  ClearingGate(std::vector<std::string> guarded_origins, bool startup_clearing);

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
    // The start-up clearing ended well and none follows it: the host
    // removes the marker.
    bool remove_marker = false;
  };
  // The host's clearing has ended, `succeeded` or not: a failure is logged
  // by the host and leaves the marker for the next start, and holding pages
  // for ever would help no one.
  [[nodiscard]] Ended clearing_ended(bool succeeded);

  [[nodiscard]] bool clearing() const { return m_clearing; }

 private:
  std::vector<std::string> m_guarded;
  bool m_open;
  bool m_clearing = false;
  bool m_again = false;
  std::vector<std::pair<std::string, std::string>> m_held;
};

}  // namespace velmora::host
