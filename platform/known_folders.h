#pragma once

#include <filesystem>

#include "platform/error.h"

namespace velmora::platform {

// The per-user local application-data folder: FOLDERID_LocalAppData on
// Windows; $XDG_DATA_HOME, else ~/.local/share, on POSIX. It need not exist yet.
[[nodiscard]] Result<std::filesystem::path> local_app_data_dir();

}  // namespace velmora::platform
