#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "platform/installer_launch.h"

namespace velmora::platform {

namespace {

// UTF-8 both ways through the path type, which converts without a code page.
std::wstring widen(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

std::string narrow(const std::wstring& wide) {
  const std::u8string utf8 = std::filesystem::path(wide).u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

Result<void> start_installer(const InstallerStart& start) {
  const std::wstring parameters = widen(start.command_line);
  // The shell may hand the file to a handler that needs COM, and this runs
  // on a worker thread that has not set it up. A thread already set up in
  // another mode keeps it (RPC_E_CHANGED_MODE) and is not torn down after.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", start.program.c_str(), parameters.c_str(),
                                   nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com))
    CoUninitialize();
  const auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > 32)
    return {};
  return fail(Error{shell_execute_failure_text(code), static_cast<int>(code)});
}

std::optional<std::string> system_root() {
  const DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
  if (length == 0)
    return std::nullopt;
  std::wstring value(length, L'\0');
  const DWORD copied = GetEnvironmentVariableW(L"SYSTEMROOT", value.data(), length);
  if (copied == 0 || copied >= length)
    return std::nullopt;
  value.resize(copied);
  return narrow(value);
}

}  // namespace velmora::platform
