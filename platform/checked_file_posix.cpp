#include "platform/checked_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/whole_file.h"

namespace velmora::platform {
namespace {

// A folder is EISDIR, as reading one would say; a FIFO, socket or device,
// which may never end (/dev/zero) or never answer, is ENOTSUP.
Result<void> refuse_unless_regular(mode_t mode) {
  if (S_ISDIR(mode))
    return fail(Error::from_os(EISDIR));
  if (!S_ISREG(mode))
    return fail(Error::from_os(ENOTSUP));
  return {};
}

}  // namespace

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : m_file(std::exchange(other.m_file, -1)), m_size(other.m_size) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    if (m_file >= 0)
      ::close(m_file);
    m_file = std::exchange(other.m_file, -1);
    m_size = other.m_size;
  }
  return *this;
}

CheckedFile::~CheckedFile() {
  if (m_file >= 0)
    ::close(m_file);
}

NativeFile CheckedFile::release() {
  return std::exchange(m_file, -1);
}

Result<std::size_t> CheckedFile::read_some(char* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = ::read(m_file, into, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return fail(Error::from_os(errno));
  return static_cast<std::size_t>(got);
}

Result<CheckedFile> open_checked_file(const std::filesystem::path& path) {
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
  // come. The check that counts is on the opened file itself.
  CheckedFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), 0);
  if (file.native() < 0)
    return fail(Error::from_os(errno));
  if (::fstat(file.native(), &info) != 0)
    return fail(Error::from_os(errno));
  if (auto refused = refuse_unless_regular(info.st_mode); !refused.has_value())
    return fail(refused.error());
  // Reads of a regular file never wait on a writer; blocking mode keeps a
  // filesystem that honours the flag from answering EAGAIN mid-file.
  const int flags = ::fcntl(file.native(), F_GETFL);
  if (flags < 0 || ::fcntl(file.native(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(Error::from_os(errno));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size > kPageReadLimit)
    return fail(detail::too_large(kPageReadLimit));
  return CheckedFile(file.release(), size);
}

detail::ReadCodes detail::read_codes() {
  return {EFBIG, ENOMEM, ECANCELED};
}

std::uint64_t detail::physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
  if (has_nul_character(path))
    return fail(Error::from_os(EINVAL));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail(Error::from_os(errno));
  return FileMetadata{static_cast<std::uint64_t>(info.st_size), S_ISDIR(info.st_mode)};
}

}  // namespace velmora::platform
