/*
 * Builds the options object that a WebView2 environment is configured from. The factory moves the
 * extra browser arguments into a new object, which holds each setting as a member. Getters hand
 * out copies and setters overwrite the member, so a read gives the value last written.
 */
#include "host/environment_options_win32.h"

#include <algorithm>

#ifndef VELMORA_WEBVIEW2_TARGET_VERSION
#error "VELMORA_WEBVIEW2_TARGET_VERSION must be defined by the build (the SDK's target version)"
#endif

namespace velmora::host {
namespace {

// The engine reads the values through the getters, each an LPWSTR it frees
// with CoTaskMemFree.
HRESULT copy_out(const std::wstring& value, LPWSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  // The size includes the terminator, because the caller gets a bare pointer and no length: L"en"
  // takes 3 units, 6 bytes with the 2-byte wchar_t of Windows.
  const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  std::copy(value.c_str(), value.c_str() + value.size() + 1, *out);
  return S_OK;
}

class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments)
      : ComObject(IID_ICoreWebView2EnvironmentOptions), m_arguments(std::move(arguments)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(m_arguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    // A null argument is stored as an empty string, as a std::wstring must not be assigned from a
    // null pointer; the getter then returns an allocated empty string, not null.
    m_arguments = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return copy_out(m_language, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    m_language = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(m_target_version, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    m_target_version = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr)
      return E_POINTER;
    *allow = m_single_sign_on;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    m_single_sign_on = allow;
    return S_OK;
  }

 private:
  std::wstring m_arguments;
  std::wstring m_language;
  // Starts at the build's target version, so the getter has a version to report even when the
  // setter is not called.
  std::wstring m_target_version = VELMORA_WEBVIEW2_TARGET_VERSION;
  BOOL m_single_sign_on = FALSE;
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments) {
  return adopt<ICoreWebView2EnvironmentOptions>(
      new EnvironmentOptions(std::move(additional_browser_arguments)));
}

}  // namespace velmora::host
