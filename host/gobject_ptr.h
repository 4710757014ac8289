#pragma once

// Owner of one GObject reference (UI thread only). Move-only.

#include <glib-object.h>

#include <utility>

namespace velmora::host {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (e.g. from a *_new function).
  explicit GObjectPtr(T* owned) : m_ptr(owned) {}
  GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other)
      reset(std::exchange(other.m_ptr, nullptr));
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset(T* owned = nullptr) {
    if (m_ptr)
      g_object_unref(m_ptr);
    m_ptr = owned;
  }
  [[nodiscard]] T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

}  // namespace velmora::host
