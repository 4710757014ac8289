/*
 * Passes a path's native bytes through in both directions with no check, so no input is refused.
 */
#include "platform/path_bytes.h"

namespace velmora::platform {

std::string path_bytes(const std::filesystem::path& path) {
  return path.native();
}

std::optional<std::filesystem::path> path_from_bytes(std::string_view bytes) {
  return std::filesystem::path(std::string(bytes));
}

}  // namespace velmora::platform
