#include "platform/checked_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/whole_file.h"

namespace velmora::platform {
namespace {

// Others may keep reading, writing or renaming the file while we read it, as
// with any ordinary open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error last_error() {
  return Error::from_os(static_cast<int>(GetLastError()));
}

}  // namespace

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : m_file(std::exchange(other.m_file, INVALID_HANDLE_VALUE)), m_size(other.m_size) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    if (m_file != INVALID_HANDLE_VALUE)
      CloseHandle(m_file);
    m_file = std::exchange(other.m_file, INVALID_HANDLE_VALUE);
    m_size = other.m_size;
  }
  return *this;
}

CheckedFile::~CheckedFile() {
  if (m_file != INVALID_HANDLE_VALUE)
    CloseHandle(m_file);
}

NativeFile CheckedFile::release() {
  return std::exchange(m_file, INVALID_HANDLE_VALUE);
}

Result<std::size_t> CheckedFile::read_some(char* into, std::size_t size) {
  // ReadFile takes a 32-bit count.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(m_file, into, chunk, &got, nullptr))
    return fail(last_error());
  return static_cast<std::size_t>(got);
}

Result<CheckedFile> open_checked_file(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(ERROR_INVALID_NAME));
  // A folder cannot be opened this way: it fails with access denied. Opening
  // a pipe or a device does not wait; reading one might, for ever.
  CheckedFile file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr),
                   0);
  if (file.native() == INVALID_HANDLE_VALUE)
    return fail(last_error());
  // The type of the opened handle, so the path cannot change in between.
  SetLastError(NO_ERROR);
  if (GetFileType(file.native()) != FILE_TYPE_DISK) {
    const DWORD code = GetLastError();
    return fail(Error::from_os(static_cast<int>(code != NO_ERROR ? code : ERROR_NOT_SUPPORTED)));
  }
  LARGE_INTEGER reported{};
  if (!GetFileSizeEx(file.native(), &reported))
    return fail(last_error());
  const auto size = static_cast<std::uint64_t>(std::max<LONGLONG>(reported.QuadPart, 0));
  if (size > kPageReadLimit)
    return fail(detail::too_large(kPageReadLimit));
  return CheckedFile(file.release(), size);
}

detail::ReadCodes detail::read_codes() {
  return {ERROR_FILE_TOO_LARGE, ERROR_NOT_ENOUGH_MEMORY, ERROR_OPERATION_ABORTED};
}

std::uint64_t detail::physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0)
    return std::numeric_limits<std::uint64_t>::max();
  return status.ullTotalPhys;
}

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(ERROR_INVALID_NAME));
  // Opening with no access rights reads the metadata of the link's target;
  // backup semantics lets the same call open a folder. CheckedFile only
  // owns the handle here; nothing reads it.
  const CheckedFile file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                         0);
  if (file.native() == INVALID_HANDLE_VALUE)
    return fail(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.native(), &info))
    return fail(last_error());
  return FileMetadata{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

}  // namespace velmora::platform
