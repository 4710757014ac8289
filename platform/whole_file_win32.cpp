#include "platform/whole_file.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/whole_file_bounds.h"

namespace velmora::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (m_handle != INVALID_HANDLE_VALUE)
      CloseHandle(m_handle);
  }
  [[nodiscard]] HANDLE get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

// Others may keep reading, writing or renaming the file while we read it, as
// with any ordinary open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error last_error() {
  return Error::from_os(static_cast<int>(GetLastError()));
}

Result<std::size_t> read_some(HANDLE file, char* into, std::size_t size) {
  // ReadFile takes a 32-bit count.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(file, into, chunk, &got, nullptr))
    return fail(last_error());
  return static_cast<std::size_t>(got);
}

// The machine's memory in bytes; the largest number when it cannot be told.
std::uint64_t physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0)
    return std::numeric_limits<std::uint64_t>::max();
  return status.ullTotalPhys;
}

Result<std::string> read_open_file(HANDLE file, std::size_t length) {
  std::string data(length, '\0');
  std::size_t filled = 0;
  std::array<char, 16 * 1024> probe{};
  for (;;) {
    const bool full = filled == data.size();
    auto got = full ? read_some(file, probe.data(), probe.size())
                    : read_some(file, data.data() + filled, data.size() - filled);
    if (!got.has_value())
      return fail(got.error());
    if (*got == 0)
      break;
    if (full)
      data.append(probe.data(), *got);
    filled += *got;
  }
  data.resize(filled);
  return data;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(ERROR_INVALID_NAME));
  // Opening with no access rights reads the metadata of the link's target;
  // backup semantics lets the same call open a folder.
  const Handle file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return fail(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return fail(last_error());
  return FileMetadata{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(ERROR_INVALID_NAME));
  // A folder cannot be opened this way: it fails with access denied. Opening
  // a pipe or a device does not wait; reading one might, for ever.
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return fail(last_error());
  // The type of the opened handle, so the path cannot change in between.
  SetLastError(NO_ERROR);
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    const DWORD code = GetLastError();
    return fail(Error::from_os(static_cast<int>(code != NO_ERROR ? code : ERROR_NOT_SUPPORTED)));
  }
  LARGE_INTEGER reported{};
  if (!GetFileSizeEx(file.get(), &reported))
    return fail(last_error());

  const auto length = static_cast<std::uint64_t>(std::max<LONGLONG>(reported.QuadPart, 0));
  return detail::read_within_memory(
      length, physical_memory(), ERROR_NOT_ENOUGH_MEMORY,
      [&](std::size_t size) { return read_open_file(file.get(), size); });
}

}  // namespace velmora::platform
