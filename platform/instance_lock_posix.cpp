#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

struct Fd {
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  int fd;
};

// Another user may not write the folder (or could put a file of theirs in
// the lock's place) nor own it.
Result<void> check_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return fail(Error::from_call(fmt::format("lstat({})", folder.string()), errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    return fail(fmt::format("{} is not a folder that only this user can write", folder.string()));
  return {};
}

// The file's owner must be this user and no one else may open it: a lock
// another user could take on it would prove nothing.
Result<void> check_private_file(int fd, const fs::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return fail(Error::from_call("fstat", errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a file of this user alone", file.string()));
  return {};
}

Result<Fd> open_private(const fs::path& file, int flags) {
  if (auto folder = check_private_folder(file.parent_path()); !folder.has_value())
    return fail(folder.error());
  Fd opened(::open(file.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (opened.fd < 0)
    return fail(Error::from_call(fmt::format("open({})", file.string()), errno));
  if (auto checked = check_private_file(opened.fd, file); !checked.has_value())
    return fail(checked.error());
  return opened;
}

// Open-file-description locks: tied to this open file, not to the process,
// so a look through another descriptor (even in this process) sees them, and
// closing some other descriptor of the file never drops them.
struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

}  // namespace

struct InstanceLock::File {
  explicit File(Fd opened) : fd(std::move(opened)) {}
  Fd fd;
};

InstanceLock::InstanceLock() = default;
InstanceLock::InstanceLock(std::unique_ptr<File> file) : m_file(std::move(file)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

void InstanceLock::release() {
  m_file.reset();
}

Result<fs::path> user_private_folder() {
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (check_private_folder(runtime).has_value())
      return fs::path(runtime);
  }
  auto data = local_app_data_dir();
  if (!data.has_value())
    return fail(data.error());
  std::error_code ignored;
  fs::create_directories(*data, ignored);
  if (auto checked = check_private_folder(*data); !checked.has_value())
    return fail(checked.error());
  return *data;
}

Result<InstanceLock> hold_instance_lock(const fs::path& file) {
  auto opened = open_private(file, O_CREAT);
  if (!opened.has_value())
    return fail(opened.error());
  struct flock range = whole_file(F_WRLCK);
  if (::fcntl(opened->fd, F_OFD_SETLK, &range) != 0)
    return fail(Error::from_call(fmt::format("fcntl(F_OFD_SETLK, {})", file.string()), errno));
  return InstanceLock(std::make_unique<InstanceLock::File>(std::move(*opened)));
}

Result<bool> instance_lock_held_elsewhere(const fs::path& file) {
  auto opened = open_private(file, 0);
  if (!opened.has_value()) {
    if (opened.error().os_code == ENOENT)
      return false;
    return fail(opened.error());
  }
  struct flock range = whole_file(F_WRLCK);
  if (::fcntl(opened->fd, F_OFD_GETLK, &range) != 0)
    return fail(Error::from_call(fmt::format("fcntl(F_OFD_GETLK, {})", file.string()), errno));
  return range.l_type != F_UNLCK;
}

}  // namespace velmora::platform
