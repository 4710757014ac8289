#pragma once

// BackendProcessSlot: the process-wide, lock-guarded place of the backend
// child that this run launched. The launcher is its only writer, the stop its
// only reader.
//
// Like a poisoned mutex, the lock carries an unusable mark once a holder
// failed: an exception that leaves a Guard's scope sets it, and from then on
// lock() refuses. Whoever takes the entry out owns its handles.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/instance_lock.h"
#include "platform/port_reservation.h"
#include "platform/process.h"

namespace velmora::backend {

class BackendProcessSlot {
 public:
  // Access to the entry while the lock is held.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    [[nodiscard]] std::optional<platform::ChildProcess>& entry() { return m_slot->m_entry; }

   private:
    friend class BackendProcessSlot;
    Guard(BackendProcessSlot& slot, std::unique_lock<std::mutex> lock);

    BackendProcessSlot* m_slot;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions_at_entry;
  };

  // Waits for the lock. Nothing when it carries the unusable mark (the lock
  // is then released again at once).
  [[nodiscard]] std::optional<Guard> lock();

  // Stores `child`, releasing (not terminating) any entry held before. When
  // the lock is unusable the child is released at once and keeps running
  // untracked; returns false then.
  bool store(platform::ChildProcess child);

  // The backend's other loopback address as this run holds it (see
  // supervisor.h): the bound socket, the lock that tells this user's other
  // instances so, and how it stands. Independent of the entry's lock and its
  // unusable mark: holding an address never runs foreign code.
  struct AddressHold {
    platform::PortReservation reservation;
    platform::InstanceLock lock;
    platform::HoldReport report;
    // Where the lock lives, or why there is none.
    Result<std::filesystem::path> lock_file = fail("not chosen yet");
  };
  // Runs `use` on the hold under the hold's own lock and returns its result.
  template <class Use>
  decltype(auto) with_hold(Use&& use) {
    std::lock_guard lock(m_hold_mutex);
    return use(m_hold);
  }

 private:
  std::mutex m_mutex;
  std::optional<platform::ChildProcess> m_entry;
  std::mutex m_hold_mutex;
  AddressHold m_hold;
  bool m_unusable = false;  // guarded by m_mutex
};

}  // namespace velmora::backend
