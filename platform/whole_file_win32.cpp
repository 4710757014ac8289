#include "platform/whole_file.h"

#include <windows.h>

#include <algorithm>
#include <array>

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

Result<std::size_t> read_some(HANDLE file, char* into, std::size_t size) {
  // ReadFile takes a 32-bit count.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(file, into, chunk, &got, nullptr))
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  return static_cast<std::size_t>(got);
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  // Opening with no access rights reads the metadata of the link's target;
  // backup semantics lets the same call open a folder.
  const Handle file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  return FileMetadata{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // A folder cannot be opened this way: it fails with access denied.
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length))
    return fail(Error::from_os(static_cast<int>(GetLastError())));

  std::string data(static_cast<std::size_t>(std::max<LONGLONG>(length.QuadPart, 0)), '\0');
  std::size_t filled = 0;
  std::array<char, 16 * 1024> probe{};
  for (;;) {
    const bool full = filled == data.size();
    auto got = full ? read_some(file.get(), probe.data(), probe.size())
                    : read_some(file.get(), data.data() + filled, data.size() - filled);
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

}  // namespace velmora::platform
