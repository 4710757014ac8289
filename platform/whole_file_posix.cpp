#include "platform/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/memory.h"

namespace velmora::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  [[nodiscard]] int get() const { return m_fd; }

 private:
  int m_fd;
};

// One read, retried when a signal interrupts it.
ssize_t read_some(int fd, char* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = ::read(fd, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail(Error::from_os(errno));
  return FileMetadata{static_cast<std::uint64_t>(info.st_size), S_ISDIR(info.st_mode)};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(Error::from_os(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fail(Error::from_os(errno));

  std::string data;
  // Files such as those under /proc report no length; they are read in steps.
  // The buffer is not cleared first: the read overwrites it, and clearing
  // would touch every page once more.
  data.resize_and_overwrite(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0,
                            [](char* buffer, std::size_t size) {
                              prefer_large_pages(buffer, size);
                              return size;
                            });
  std::size_t filled = 0;
  std::array<char, 16 * 1024> probe{};
  for (;;) {
    if (filled < data.size()) {
      const ssize_t got = read_some(fd.get(), data.data() + filled, data.size() - filled);
      if (got < 0)
        return fail(Error::from_os(errno));
      if (got == 0)
        break;
      filled += static_cast<std::size_t>(got);
      continue;
    }
    // The buffer is full: only an empty read proves the end, and reading
    // into a small buffer keeps a file of the announced size from costing a
    // second, larger allocation.
    const ssize_t got = read_some(fd.get(), probe.data(), probe.size());
    if (got < 0)
      return fail(Error::from_os(errno));
    if (got == 0)
      break;
    data.append(probe.data(), static_cast<std::size_t>(got));
    filled = data.size();
  }
  data.resize(filled);
  return data;
}

}  // namespace velmora::platform
