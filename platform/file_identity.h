#pragma once

// Which file a path names right now, so a writer that keeps a file open can
// notice that the path has been removed or replaced underneath it (its
// writes would otherwise go on into a file nobody can reach).

#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace velmora::platform {

// POSIX: device and inode; Windows: volume serial number and file index.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, following symbolic links. An error
// when nothing is there (or it cannot be looked at). One metadata call on
// POSIX; on Windows an open and close of the file without access rights.
[[nodiscard]] Result<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace velmora::platform
