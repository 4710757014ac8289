#include "host/clearing_gate.h"

#include <algorithm>

namespace velmora::host {

ClearingGate::ClearingGate(std::vector<std::string> guarded_origins, bool startup_clearing)
    : m_guarded(std::move(guarded_origins)), m_open(m_guarded.empty() || !startup_clearing) {}

bool ClearingGate::guards(std::string_view url) const {
  return std::ranges::any_of(m_guarded, [url](const std::string& origin) {
    if (!url.starts_with(origin))
      return false;
    // The origin ends where the path, query or fragment begins:
    // http://localhost:37800 is another origin.
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  });
}

bool ClearingGate::admit(std::string_view window_label, std::string url) {
  if (m_open)
    return true;
  const auto held =
      std::ranges::find(m_held, window_label, &std::pair<std::string, std::string>::first);
  const bool guarded = guards(url);
  if (held != m_held.end()) {
    // The later address wins: in its place when it must wait too, or on
    // its way now, and the held one is dropped.
    if (guarded) {
      held->second = std::move(url);
      return false;
    }
    m_held.erase(held);
    return true;
  }
  if (!guarded)
    return true;
  m_held.emplace_back(std::string(window_label), std::move(url));
  return false;
}

bool ClearingGate::begin_clearing() {
  if (m_clearing) {
    m_again = true;
    return false;
  }
  m_clearing = true;
  return true;
}

ClearingGate::Ended ClearingGate::clearing_ended(bool succeeded) {
  Ended ended;
  m_clearing = false;
  // Only the start-up clearing ran while no document of the guarded origins
  // could load: what a refused document left in the engine may still be on
  // its way to the disk when a clearing during the run ends.
  const bool startup = !m_open;
  if (!m_open) {
    m_open = true;
    ended.release = std::exchange(m_held, {});
  }
  if (std::exchange(m_again, false)) {
    ended.clear_again = true;
    m_clearing = true;
  }
  ended.remove_marker = startup && succeeded && !ended.clear_again;
  return ended;
}

}  // namespace velmora::host
