/*
 * Hands out the child entry through guards that carry the held mutex with them; a guard's
 * destructor sets the mark that lock() checks.
 */
#include "backend/process_slot.h"

#include <exception>

namespace velmora::backend {

// Comparing with the count at entry keeps an unwinding already under way from marking the slot.
BackendProcessSlot::Guard::Guard(BackendProcessSlot& slot, std::unique_lock<std::mutex> lock)
    : m_slot(&slot), m_lock(std::move(lock)), m_exceptions_at_entry(std::uncaught_exceptions()) {}

BackendProcessSlot::Guard::~Guard() {
  // A moved-from guard holds no lock and must not judge the unwinding.
  if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_entry) {
    // Still under the mutex: m_lock is destroyed only after this body ends.
    m_slot->m_unusable = true;
  }
}

std::optional<BackendProcessSlot::Guard> BackendProcessSlot::lock() {
  std::unique_lock lock(m_mutex);
  if (m_unusable)
    return std::nullopt;
  return Guard(*this, std::move(lock));
}

bool BackendProcessSlot::store(platform::ChildProcess child) {
  auto guard = lock();
  if (!guard) {
    child.release();
    return false;
  }
  guard->entry() = std::move(child);
  return true;
}

}  // namespace velmora::backend
