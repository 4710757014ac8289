/*
 * Converts between native wide paths and WTF-8 bytes by viewing wchar_t data as char16_t for the
 * shared converters.
 */
#include "platform/path_bytes.h"

namespace velmora::platform {

// wchar_t is one UTF-16 code unit on Windows.
std::string path_bytes(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return wtf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

std::optional<std::filesystem::path> path_from_bytes(std::string_view bytes) {
  const auto units = utf16_from_wtf8(bytes);
  if (!units)
    return std::nullopt;
  // Passing the size keeps a zero unit from cutting the string short.
  return std::filesystem::path(
      std::wstring(reinterpret_cast<const wchar_t*>(units->data()), units->size()));
}

}  // namespace velmora::platform
