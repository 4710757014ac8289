#pragma once

// Objects a web view holds for its page (a pending update, a downloaded
// package), named by 32-bit handles. Each web view owns one table. The table
// is thread-safe: worker threads insert and look up, the UI thread closes
// handles and clears the table when the web view goes away or before an
// installation.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::host {

using Rid = std::uint32_t;

// Base of every object kept under a handle.
class Resource {
 public:
  virtual ~Resource() = default;
};

class HandleTable {
 public:
  // Stores `resource` and returns its new handle. Handles are never reused
  // within one table.
  Rid insert(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(m_mutex);
    const Rid rid = m_next++;
    m_resources.emplace(rid, std::move(resource));
    return rid;
  }

  // The object under `rid` if it exists and is a T, else null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_resources.find(rid);
    if (it == m_resources.end())
      return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }

  // Releases the object under `rid`; false when there was none.
  bool close(Rid rid) {
    std::shared_ptr<Resource> released;
    std::lock_guard lock(m_mutex);
    auto it = m_resources.find(rid);
    if (it == m_resources.end())
      return false;
    released = std::move(it->second);
    m_resources.erase(it);
    return true;
  }

  // Releases every object.
  void clear() {
    std::map<Rid, std::shared_ptr<Resource>> released;
    std::lock_guard lock(m_mutex);
    released.swap(m_resources);
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_resources.size();
  }

 private:
  mutable std::mutex m_mutex;
  Rid m_next = 1;
  std::map<Rid, std::shared_ptr<Resource>> m_resources;
};

}  // namespace velmora::host
