#include "platform/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/memory.h"
#include "platform/whole_file_bounds.h"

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

// The machine's memory in bytes; the largest number when it cannot be told.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// A folder is EISDIR, as reading one would say; a FIFO, socket or device,
// which may never end (/dev/zero) or never answer, is ENOTSUP.
Result<void> refuse_unless_regular(mode_t mode) {
  if (S_ISDIR(mode))
    return fail(Error::from_os(EISDIR));
  if (!S_ISREG(mode))
    return fail(Error::from_os(ENOTSUP));
  return {};
}

// The open file's bytes; `length` is what fstat reported.
Result<std::string> read_open_file(int fd, std::size_t length) {
  std::string data;
  // Files such as those under /proc report no length; they are read in steps.
  // The buffer is not cleared first: the read overwrites it, and clearing
  // would touch every page once more.
  data.resize_and_overwrite(length, [](char* buffer, std::size_t size) {
    prefer_large_pages(buffer, size);
    return size;
  });
  std::size_t filled = 0;
  std::array<char, 16 * 1024> probe{};
  for (;;) {
    if (filled < data.size()) {
      const ssize_t got = read_some(fd, data.data() + filled, data.size() - filled);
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
    const ssize_t got = read_some(fd, probe.data(), probe.size());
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

}  // namespace

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(EINVAL));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail(Error::from_os(errno));
  return FileMetadata{static_cast<std::uint64_t>(info.st_size), S_ISDIR(info.st_mode)};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(EINVAL));
  struct stat info {};
  // Opening some devices acts (a tape rewinds, a watchdog starts): what the
  // path names now is looked at first, and anything but a regular file is
  // refused unopened. That look decides nothing else.
  if (::stat(path.c_str(), &info) == 0) {
    if (auto refused = refuse_unless_regular(info.st_mode); !refused.has_value())
      return fail(refused.error());
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come. The check that counts is on the opened file itself, so the path
  // cannot be swapped for something else between the check and the read.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(Error::from_os(errno));
  if (::fstat(fd.get(), &info) != 0)
    return fail(Error::from_os(errno));
  if (auto refused = refuse_unless_regular(info.st_mode); !refused.has_value())
    return fail(refused.error());
  // Reads of a regular file never wait on a writer; blocking mode keeps a
  // filesystem that honours the flag from answering EAGAIN mid-file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(Error::from_os(errno));

  const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return detail::read_within_memory(length, physical_memory(), ENOMEM, [&](std::size_t size) {
    return read_open_file(fd.get(), size);
  });
}

}  // namespace velmora::platform
