#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::host {

// Starts the running executable again with `arguments` (those after the
// program name) and returns without waiting for it.
[[nodiscard]] Result<void> restart_process(const std::vector<std::string>& arguments);

}  // namespace velmora::host
