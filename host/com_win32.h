#pragma once

// Small COM helpers of the Edge host: the engine's completion and event
// handlers as objects around a callable, an owner for strings the engine
// hands out, and HRESULTs as error values that name the call. Included only
// by the host's *_win32.cpp files.

#include <windows.h>

#include <objidl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <wrl/client.h>

#include "WebView2.h"
#include "platform/error.h"

namespace velmora::host {

using Microsoft::WRL::ComPtr;

// "{call} failed (0x80070002)", the HRESULT kept as the error's code.
[[nodiscard]] Error hresult_error(std::string_view call, HRESULT result);

// UTF-8 <-> UTF-16 for the engine's strings.
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// A string the engine allocated (an LPWSTR out-parameter); freed with
// CoTaskMemFree.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(m_text); }
  [[nodiscard]] LPWSTR* out() {
    CoTaskMemFree(m_text);
    m_text = nullptr;
    return &m_text;
  }
  [[nodiscard]] std::string utf8() const { return m_text ? narrow(m_text) : std::string(); }

 private:
  LPWSTR m_text = nullptr;
};

// Takes the one reference a new object starts with. mingw-w64's
// ComPtr::Attach adds a reference of its own (Microsoft's does not), so an
// object handed to it would never be freed.
template <class Interface>
[[nodiscard]] ComPtr<Interface> adopt(Interface* fresh) {
  ComPtr<Interface> owner;
  *owner.GetAddressOf() = fresh;
  return owner;
}

// The interface `iid` of `object`, or null.
template <class Interface>
[[nodiscard]] ComPtr<Interface> query(IUnknown* object, REFIID iid) {
  ComPtr<Interface> found;
  if (object)
    object->QueryInterface(iid, reinterpret_cast<void**>(found.GetAddressOf()));
  return found;
}

// COM objects are destroyed by their own Release, never through a pointer
// to the interface, whose declarations have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// An object of ours implementing `Interface` (and IUnknown): it starts with
// one reference, which the ComPtr that takes it owns.
template <class Interface>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (iid == IID_IUnknown || iid == m_iid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_references;
    if (left == 0)
      delete this;
    return left;
  }

 protected:
  explicit ComObject(REFIID iid) : m_iid(iid) {}
  virtual ~ComObject() = default;

 private:
  IID m_iid;
  std::atomic<ULONG> m_references{1};
};

// One of the engine's handler interfaces (an IUnknown with one Invoke) around
// a callable with Invoke's parameters. It holds nothing of a window's but
// what the callable captures; an exception never leaves Invoke.
template <class Interface, class Invoke = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (Interface::*)(Args...)> final : public ComObject<Interface> {
 public:
  using Callback = std::function<HRESULT(Args...)>;

  [[nodiscard]] static ComPtr<Interface> make(REFIID iid, Callback callback) {
    return adopt<Interface>(new Handler(iid, std::move(callback)));
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return m_callback ? m_callback(args...) : S_OK;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  Handler(REFIID iid, Callback callback)
      : ComObject<Interface>(iid), m_callback(std::move(callback)) {}

  Callback m_callback;
};

#pragma GCC diagnostic pop

template <class Interface, class Callback>
[[nodiscard]] ComPtr<Interface> make_handler(REFIID iid, Callback callback) {
  return Handler<Interface>::make(iid, std::move(callback));
}

}  // namespace velmora::host
