#pragma once

#include <string_view>

namespace velmora::update {

// The update facility's module target in log lines.
inline constexpr std::string_view kLogTarget = "velmora_updater";

}  // namespace velmora::update
