#pragma once

// The options the Edge web view's environment is created with: our own
// object implementing the SDK's ICoreWebView2EnvironmentOptions (the SDK's
// helper class needs a WRL that mingw-w64 lacks). Only the extra browser
// arguments are ours; the target version is the SDK's.

#include <string>

#include "host/com_win32.h"

namespace velmora::host {

[[nodiscard]] ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments);

}  // namespace velmora::host
