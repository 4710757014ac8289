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

// Every byte of the regular file at `path` (on Windows: a disk file), read to
// its end even when it grows or shrinks meanwhile. Never waits for a writer:
// the file is opened without blocking and its type is checked on the opened
// file, so a FIFO, a socket or a device is refused at once. The buffer is
// sized from the file's length up front, so a file costs its own size in
// memory and no more; a file longer than the machine's memory, or a buffer
// that cannot be had, is refused before anything is read.
//
// Failure carries the OS code and its description as the message, and holds
// no buffer:
//   a folder                 EISDIR (Windows: ERROR_ACCESS_DENIED, from the open)
//   not a regular/disk file  ENOTSUP (Windows: ERROR_NOT_SUPPORTED)
//   too large, no memory     ENOMEM (Windows: ERROR_NOT_ENOUGH_MEMORY); the
//                            message then also gives the sizes
//   a NUL in the path        EINVAL (Windows: ERROR_INVALID_NAME)
//   anything else            what the system said (no access, an I/O error...)
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// A path from UTF-8 text, as pages send it (on Windows a plain std::string
// would be taken as the ANSI code page). A NUL in the text stays in the path.
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Whether `path` holds a NUL character. The system would see only the text
// before it, a different file, so the functions here, in file.h and in file_identity.h refuse
// such a path (EINVAL; on Windows ERROR_INVALID_NAME).
[[nodiscard]] inline bool has_nul_character(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

}  // namespace velmora::platform
