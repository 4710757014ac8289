/*
 * Prepares an installer's place on disk through the wide-character Win32 calls and keeps no state
 * between them. Each failure returns the GetLastError code of the call that failed. That code is
 * read before any cleanup call can replace it.
 */
#include <windows.h>

#include <string>

#include "platform/temp_files.h"

namespace velmora::platform {

Result<std::filesystem::path> temp_directory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0)
      return fail(Error::from_call("GetTempPathW", static_cast<int>(GetLastError())));
    // A result at least as long as the buffer is the size needed.
    if (length < buffer.size()) {
      // On success the length leaves out the terminating null, so this trims the buffer to the
      // text alone.
      buffer.resize(length);
      break;
    }
    // Here the length counts the null: a 300-character path returns 301, the buffer grows to 302,
    // and the next call returns 300, which fits.
    buffer.resize(length + 1);
  }
  // The folder comes with a trailing backslash; a drive's root keeps it.
  while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return std::filesystem::path(buffer);
}

Result<bool> create_private_directory(const std::filesystem::path& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr))
    return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS)
    return false;
  return fail(Error::from_os(static_cast<int>(code)));
}

Result<void> write_new_file(const std::filesystem::path& file, std::string_view bytes) {
  // CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the file
  // during the write.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t left = bytes.size() - written;
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(handle, bytes.data() + written, chunk, &done, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      // The handle shares no delete access, so it must be closed before this can succeed.
      DeleteFileW(file.c_str());
      return fail(Error::from_os(static_cast<int>(code)));
    }
    written += done;
  }
  if (!CloseHandle(handle)) {
    const DWORD code = GetLastError();
    DeleteFileW(file.c_str());
    return fail(Error::from_os(static_cast<int>(code)));
  }
  return {};
}

Result<void> make_owner_executable(const std::filesystem::path&) {
  return {};
}

}  // namespace velmora::platform
