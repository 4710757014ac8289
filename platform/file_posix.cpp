#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/whole_file.h"

namespace velmora::platform {

namespace {

Error path_error(std::string_view call, const std::filesystem::path& path, int code) {
  return Error::from_call(fmt::format("{} {}", call, path.string()), code);
}

// A write to a pipe whose reader has gone raises SIGPIPE, whose default action
// ends the process. Blocking it on this thread for the duration of one write
// turns that into a plain EPIPE. A SIGPIPE that a failed write left pending is
// taken off the thread before the old mask returns. A thread that blocks
// SIGPIPE itself keeps whatever is pending, for its own handling.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    m_was_blocked = sigismember(&m_old, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (m_was_blocked)
      return;
    const int saved = errno;
    if (m_failed) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&m_pipe, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    errno = saved;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // Only a failed write can have raised SIGPIPE.
  void write_failed() { m_failed = true; }

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_was_blocked = false;
  bool m_failed = false;
};

void write_locked(FILE* stream, std::string_view text) {
  flockfile(stream);
  {
    SigpipeBlock block;
    fwrite_unlocked(text.data(), 1, text.size(), stream);
    fflush_unlocked(stream);
    if (ferror_unlocked(stream) != 0) {
      block.write_failed();
      // Text that could not go out is dropped rather than kept for a stream
      // that may come back later, and the error must not stick to the stream.
      __fpurge(stream);
      clearerr_unlocked(stream);
    }
  }
  funlockfile(stream);
}

}  // namespace

Result<void> create_directories(const std::filesystem::path& folder) {
  if (folder.empty())
    return {};
  if (has_nul_character(folder))
    return fail(path_error("mkdir", folder, EINVAL));
  if (mkdir(folder.c_str(), 0777) == 0)
    return {};
  int code = errno;
  if (code == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto parent = platform::create_directories(folder.parent_path()); !parent.has_value()) {
      return parent;
    }
    if (mkdir(folder.c_str(), 0777) == 0)
      return {};
    code = errno;
  }
  if (code == EEXIST) {
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return {};
    code = ENOTDIR;
  }
  return fail(path_error("mkdir", folder, code));
}

Result<void> remove_file(const std::filesystem::path& file) {
  if (has_nul_character(file))
    return fail(path_error("unlink", file, EINVAL));
  if (unlink(file.c_str()) == 0 || errno == ENOENT)
    return {};
  return fail(path_error("unlink", file, errno));
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  if (has_nul_character(file))
    return fail(path_error("open", file, EINVAL));
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(path_error("open", file, errno));
  // With standard output or error closed, the lowest free number is 1 or 2;
  // a file kept there would receive whatever is written to that stream.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int code = errno;
    ::close(fd);
    if (moved < 0)
      return fail(path_error("fcntl", file, code));
    fd = moved;
  }
  return AppendFile(fd);
}

Result<std::uint64_t> AppendFile::length() const {
  struct stat info {};
  if (fstat(static_cast<int>(m_handle), &info) != 0)
    return fail(Error::from_call("fstat", errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::optional<char>> AppendFile::byte_at(std::uint64_t offset) const {
  char byte = 0;
  for (;;) {
    const ssize_t got = pread(static_cast<int>(m_handle), &byte, 1, static_cast<off_t>(offset));
    if (got == 1)
      return std::optional<char>(byte);
    if (got == 0)
      return std::optional<char>();
    if (errno != EINTR)
      return fail(Error::from_call("pread", errno));
  }
}

Result<std::size_t> AppendFile::write(std::string_view bytes) {
  for (;;) {
    const ssize_t written = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
    if (written >= 0)
      return static_cast<std::size_t>(written);
    if (errno != EINTR)
      return fail(Error::from_call("write", errno));
  }
}

Result<void> AppendFile::flush() {
  if (fdatasync(static_cast<int>(m_handle)) != 0) {
    return fail(Error::from_call("fdatasync", errno));
  }
  return {};
}

void AppendFile::close() {
  // POSIX leaves the descriptor closed even when close() reports EINTR, so
  // it is never retried.
  if (m_handle != kInvalid)
    ::close(static_cast<int>(std::exchange(m_handle, kInvalid)));
}

void write_standard_output(std::string_view text) {
  write_locked(stdout, text);
}

void write_standard_error(std::string_view text) {
  write_locked(stderr, text);
}

}  // namespace velmora::platform
