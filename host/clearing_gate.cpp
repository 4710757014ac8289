#include "host/clearing_gate.h"

namespace velmora::host {

bool ClearingGate::admit_first_page(std::string window_label, std::string url) {
  if (m_open)
    return true;
  if (!replace_held(window_label, url))
    m_held.emplace_back(std::move(window_label), std::move(url));
  return false;
}

bool ClearingGate::replace_held(std::string_view window_label, std::string url) {
  for (auto& [label, held] : m_held) {
    if (label == window_label) {
      held = std::move(url);
      return true;
    }
  }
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

ClearingGate::Ended ClearingGate::clearing_ended() {
  Ended ended;
  m_clearing = false;
  if (!m_open) {
    m_open = true;
    ended.release = std::exchange(m_held, {});
  }
  if (std::exchange(m_again, false)) {
    ended.clear_again = true;
    m_clearing = true;
  }
  return ended;
}

}  // namespace velmora::host
