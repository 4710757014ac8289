#pragma once

// Reading a file whole, and asking whether its metadata can be read. Both
// block the calling thread for as long as the disk takes; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

struct FileMetadata {
  std::uint64_t size = 0;
  bool is_directory = false;
};

// The metadata of `path`, links followed. A missing file or folder on the
// way, a dangling link or a folder we may not enter is an error carrying the
// OS code.
[[nodiscard]] Result<FileMetadata> file_metadata(const std::filesystem::path& path);

// Every byte of the file at `path`, read to its end even when it grows or
// shrinks meanwhile. The buffer is sized from the file's length up front, so
// a file costs its own size in memory and no more. Failure (a folder, no
// access, an I/O error) carries the OS code and its description as the
// message, and holds no buffer.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// A path from UTF-8 text, as pages send it (on Windows a plain std::string
// would be taken as the ANSI code page).
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace velmora::platform
