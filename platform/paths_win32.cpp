#include "platform/paths.h"

#include <windows.h>

#include <string>

namespace velmora::platform {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail(Error::from_call("GetModuleFileNameW", static_cast<int>(GetLastError())));
    }
    // A full buffer means the path was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> current_dir() {
  for (;;) {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) {
      return fail(Error::from_call("GetCurrentDirectoryW", static_cast<int>(GetLastError())));
    }
    std::wstring buffer(needed, L'\0');
    const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0) {
      return fail(Error::from_call("GetCurrentDirectoryW", static_cast<int>(GetLastError())));
    }
    // The directory may have changed in between to a longer one: ask again.
    if (length < needed) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
  }
}

bool path_exists(const std::filesystem::path& path) {
  // Opening with no access rights follows links and, with backup semantics,
  // opens folders too; reading the information proves the metadata readable.
  const HANDLE handle =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Files held open without sharing (the page file, for one) still have metadata.
    return GetLastError() == ERROR_SHARING_VIOLATION &&
           GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  BY_HANDLE_FILE_INFORMATION information;
  const bool readable = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  return readable;
}

}  // namespace velmora::platform
