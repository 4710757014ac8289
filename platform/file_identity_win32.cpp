#include <windows.h>

#include "platform/file_identity.h"
#include "platform/whole_file.h"

namespace velmora::platform {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_call("CreateFileW", ERROR_INVALID_NAME));
  // No access rights are needed for the metadata, and sharing everything
  // keeps the look from getting in the way of any writer or deleter.
  HANDLE handle =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(Error::from_call("CreateFileW", static_cast<int>(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = GetFileInformationByHandle(handle, &info);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!got)
    return fail(Error::from_call("GetFileInformationByHandle", static_cast<int>(code)));
  return FileIdentity{
      .volume = info.dwVolumeSerialNumber,
      .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace velmora::platform
