#pragma once

// Installing the program's log: standard output, then the size-capped file
// {local app-data}/{identifier}/logs/{product name}.log, INFO and above.

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace velmora::logging {

// Builds both sinks and installs them as the process-wide logger. Call once,
// early in start-up. Fails when the local app-data folder cannot be named,
// the log folder cannot be created, the file cannot be opened or a full file
// cannot be restarted, or when a logger is already installed.
// Where that file is: {local app-data}/{identifier}/logs/{product name}.log.
[[nodiscard]] Result<std::filesystem::path> app_log_path(std::string_view identifier,
                                                         std::string_view product_name);

[[nodiscard]] Result<void> install_app_logger(std::string_view identifier,
                                              std::string_view product_name);

}  // namespace velmora::logging
