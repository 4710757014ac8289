/*
 * Prepares an installer's place on disk with plain POSIX calls and keeps no state between them.
 * Each failure returns the errno of the call that failed. Cleanup calls come after that code is
 * saved, since they may overwrite errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_files.h"

namespace velmora::platform {

Result<std::filesystem::path> temp_directory() {
  const char* tmpdir = ::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0')
    return std::filesystem::path(tmpdir);
  return std::filesystem::path("/tmp");
}

Result<bool> create_private_directory(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0)
    return true;
  const int code = errno;
  if (code == EEXIST)
    return false;
  return fail(Error::from_os(code));
}

Result<void> write_new_file(const std::filesystem::path& file, std::string_view bytes) {
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being opened.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(Error::from_os(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return fail(Error::from_os(code));
    }
    // A write may take fewer bytes than asked, so the next one resumes here.
    written += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only at close, so the file is deleted here too.
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    ::unlink(file.c_str());
    return fail(Error::from_os(code));
  }
  return {};
}

Result<void> make_owner_executable(const std::filesystem::path& file) {
  if (::chmod(file.c_str(), 0700) != 0)
    return fail(Error::from_os(errno));
  return {};
}

}  // namespace velmora::platform
