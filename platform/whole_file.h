#pragma once

// Reading a file whole, and asking whether its metadata can be read. Both
// block the calling thread for as long as the disk takes; any thread.

#include <cstdint>
#include <filesystem>
#include <stop_token>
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

// Every byte of the regular file at `path` (on Windows: a disk file): the
// checks and errors of open_checked_file (platform/checked_file.h), then
// read_rest. A file costs its own size in memory and no more; more than
// kPageReadLimit bytes is EFBIG, a read given up at `stop` is ECANCELED.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path,
                                                  std::stop_token stop = {});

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
