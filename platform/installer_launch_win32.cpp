#include <windows.h>

#include <shellapi.h>

#include <string>
#include <string_view>

#include "platform/installer_launch.h"

namespace velmora::platform {

namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty())
    return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

}  // namespace

Result<void> start_installer(const InstallerStart& start) {
  const std::wstring parameters = widen(start.command_line);
  HINSTANCE result =
      ShellExecuteW(nullptr, L"open", start.program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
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
