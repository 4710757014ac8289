#pragma once

// Plain file operations for writers that append: a folder tree, a file opened
// for appending, and deletion. Also the process's standard output and standard
// error streams, for text that must reach them whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// Creates `folder` and every missing parent. An existing folder is success;
// an existing non-folder in the way is an error.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& folder);

// Deletes the file at `file`. A file that is not there is success.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& file);

// A file opened for appending: every write lands at the current end, even when
// another writer has appended meanwhile. Move-only; closes on destruction. The
// handle is not inherited by child processes.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `file` for appending (and reading), creating it when missing;
  // never truncates.
  [[nodiscard]] static Result<AppendFile> open(const std::filesystem::path& file);

  [[nodiscard]] bool is_open() const { return m_handle != kInvalid; }
  // The file's current length in bytes.
  [[nodiscard]] Result<std::uint64_t> length() const;
  // The file's last byte, none when it is empty.
  [[nodiscard]] Result<std::optional<char>> last_byte() const;
  // One write call; returns how many bytes the OS took, which may be fewer
  // than `bytes.size()`.
  [[nodiscard]] Result<std::size_t> write(std::string_view bytes);
  // Hands anything the OS still holds for this file to the storage device.
  // Slow; writers whose lines must only survive a crash of this process do
  // not need it, since write() keeps no buffer of its own.
  [[nodiscard]] Result<void> flush();
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  // One byte at `offset`; none when the file ends before it.
  [[nodiscard]] Result<std::optional<char>> byte_at(std::uint64_t offset) const;
  explicit AppendFile(std::intptr_t handle) : m_handle(handle) {}
  // A file descriptor on POSIX, a HANDLE on Windows.
  std::intptr_t m_handle = kInvalid;
};

// Writes `text` to standard output with one write and a flush while holding
// the stream's lock, so concurrent callers never interleave. A missing or
// closed standard output (or a pipe nobody reads any more) swallows the text
// silently; the process is never stopped by it.
void write_standard_output(std::string_view text);
// The same for standard error.
void write_standard_error(std::string_view text);

}  // namespace velmora::platform
