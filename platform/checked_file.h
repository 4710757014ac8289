#pragma once

// A file a page asked to read, opened after the checks such a read needs, so
// its descriptor can be handed on (to the web engine's page process, say) or
// read here. Blocking; any thread.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "platform/error.h"

namespace velmora::platform {

// The most a page read takes: JavaScriptCore's largest ArrayBuffer is 4 GiB
// and Edge's smaller still on some builds, and a file never fits a page past
// that. A file that says it is longer, or that keeps giving bytes beyond
// this (some /proc files report no length and never end), is refused.
inline constexpr std::uint64_t kPageReadLimit = std::uint64_t{2} << 30;

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a descriptor
#endif

// An open regular file (on Windows, a disk file), closed when the owner goes.
class CheckedFile {
 public:
  CheckedFile(NativeFile file, std::uint64_t size) : m_file(file), m_size(size) {}
  CheckedFile(CheckedFile&& other) noexcept;
  CheckedFile& operator=(CheckedFile&& other) noexcept;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile();

  // The length the system reported at the open; 0 for files that tell none.
  [[nodiscard]] std::uint64_t size() const { return m_size; }
  [[nodiscard]] NativeFile native() const { return m_file; }
  // Hands the descriptor over; this owner holds nothing afterwards.
  [[nodiscard]] NativeFile release();

  // Up to `size` bytes at the current position; 0 at the end. Interrupted
  // reads are retried.
  [[nodiscard]] Result<std::size_t> read_some(char* into, std::size_t size);

 private:
  NativeFile m_file;
  std::uint64_t m_size;
};

// Opens `path` for reading, links followed. Never waits for a writer: a
// FIFO, a socket or a device is refused at once, from the type of the opened
// file, so the path cannot be swapped between the check and the read (on
// POSIX it is not even opened when the path names one now: opening some
// devices acts). A file longer than kPageReadLimit is refused before any byte
// is read. Errors carry the OS code and its description:
//   a folder                 EISDIR (Windows: ERROR_ACCESS_DENIED, from the open)
//   not a regular/disk file  ENOTSUP (Windows: ERROR_NOT_SUPPORTED)
//   a NUL in the path        EINVAL (Windows: ERROR_INVALID_NAME)
//   too long                 EFBIG (Windows: ERROR_FILE_TOO_LARGE), with the limit
//   anything else            what the system said (no access, an I/O error...)
[[nodiscard]] Result<CheckedFile> open_checked_file(const std::filesystem::path& path);

// The rest of `file`, sized from its reported length up front and read to
// its end even when it grows or shrinks meanwhile, at most `limit` bytes
// (EFBIG beyond). Gives up between steps once `stop` is requested (ECANCELED;
// Windows: ERROR_OPERATION_ABORTED), so a program that ends never waits for a
// large read. A buffer that cannot be had, or a length beyond the machine's
// memory, is ENOMEM (ERROR_NOT_ENOUGH_MEMORY), not an exception.
[[nodiscard]] Result<std::string> read_rest(CheckedFile& file, std::stop_token stop = {},
                                            std::uint64_t limit = kPageReadLimit);

// Fills `into` with up to `size` bytes from the file's current position, in
// steps, giving up between them once `stop` is requested (ECANCELED); the
// count read, less than `size` only at the file's end.
[[nodiscard]] Result<std::size_t> read_into(CheckedFile& file, char* into, std::size_t size,
                                            std::stop_token stop = {});

namespace detail {
// The platform's codes and facts the shared read uses.
struct ReadCodes {
  int too_large;
  int out_of_memory;
  int cancelled;
};
[[nodiscard]] ReadCodes read_codes();
[[nodiscard]] std::uint64_t physical_memory();
[[nodiscard]] Error too_large(std::uint64_t limit);
}  // namespace detail

}  // namespace velmora::platform
