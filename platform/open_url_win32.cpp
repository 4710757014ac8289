#include "platform/open_url.h"

#include <windows.h>

#include <filesystem>

#include "platform/whole_file.h"

namespace velmora::platform {
namespace {

// The interpreter of the system folder: a cmd.exe planted in the current
// directory or early on the search path never runs in its place.
Result<std::wstring> system_interpreter() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  return std::wstring(folder, length) + L"\\cmd.exe";
}

}  // namespace

Result<void> open_url(std::string_view url) {
  auto interpreter = system_interpreter();
  if (!interpreter.has_value())
    return fail(interpreter.error());
  // The command line is written by hand: cmd does not split its line by the
  // C runtime's rules, so the usual argument quoting would not protect it.
  std::wstring line = L"\"" + *interpreter + L"\" ";
  line += path_from_utf8(cmd_start_arguments(url)).native();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(interpreter->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  }
  // Not awaited: the handles go at once and the interpreter ends on its own.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace velmora::platform
