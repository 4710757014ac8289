/*
 * Turns a Win32 error code into UTF-8 text with the number appended; both Error factories build on
 * that text and keep the raw code beside it.
 */
#include "platform/error.h"

#include <windows.h>

#include <fmt/format.h>

namespace velmora {

std::string os_error_description(int code) {
  wchar_t* wide = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (length > 0 && wide != nullptr) {
    // This first call only measures; with an explicit length the count includes no terminator, so
    // the string fits exactly.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    text.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
    LocalFree(wide);
    // System messages usually end in CR LF, which would break the line before the suffix: code 5
    // gives "Access is denied. (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  return fmt::format("{} (os error {})", text, code);
}

Error Error::from_os(int code) {
  return Error{os_error_description(code), code};
}

Error Error::from_call(std::string_view call, int code) {
  return Error{fmt::format("{}: {}", call, os_error_description(code)), code};
}

}  // namespace velmora
