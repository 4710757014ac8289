#include "platform/instance_lock.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Windows has no look at a lock that takes nothing; file sharing stands in.
// The holder opens the file for writing and lets others only read it; a look
// asks to write while letting others do anything, which only the holder's
// open refuses (ERROR_SHARING_VIOLATION). Two looks never refuse each other.
constexpr DWORD kHolderShare = FILE_SHARE_READ;
constexpr DWORD kLookShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_file(const fs::path& file, DWORD share, DWORD disposition) {
  return CreateFileW(file.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

struct InstanceLock::File {
  explicit File(HANDLE opened) : handle(opened) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { CloseHandle(handle); }
  HANDLE handle;
};

InstanceLock::InstanceLock() = default;
InstanceLock::InstanceLock(std::unique_ptr<File> file) : m_file(std::move(file)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

void InstanceLock::release() {
  m_file.reset();
}

// The profile's local application data is readable by its user, the system
// and administrators only, by the rules Windows gives it.
Result<fs::path> user_private_folder() {
  auto data = local_app_data_dir();
  if (!data.has_value())
    return fail(data.error());
  std::error_code ignored;
  fs::create_directories(*data, ignored);
  return *data;
}

Result<InstanceLock> hold_instance_lock(const fs::path& file) {
  // Another instance's look holds the file for a moment.
  for (int attempt = 0;; ++attempt) {
    const HANDLE opened = open_file(file, kHolderShare, OPEN_ALWAYS);
    if (opened != INVALID_HANDLE_VALUE)
      return InstanceLock(std::make_unique<InstanceLock::File>(opened));
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == 20)
      return fail(
          Error::from_call(fmt::format("CreateFileW({})", file.string()), static_cast<int>(error)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<bool> instance_lock_held_elsewhere(const fs::path& file) {
  const HANDLE opened = open_file(file, kLookShare, OPEN_EXISTING);
  if (opened != INVALID_HANDLE_VALUE) {
    CloseHandle(opened);
    return false;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION)
    return true;
  if (error == ERROR_FILE_NOT_FOUND)
    return false;
  return fail(
      Error::from_call(fmt::format("CreateFileW({})", file.string()), static_cast<int>(error)));
}

}  // namespace velmora::platform
