#pragma once

// File-system queries about paths.

#include <filesystem>

#include "platform/error.h"

namespace velmora::platform {

// The full path of the running executable.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// The process's current directory.
[[nodiscard]] Result<std::filesystem::path> current_dir();

// True when the path's metadata can be read, links followed: a directory
// counts, a dangling link does not.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace velmora::platform
