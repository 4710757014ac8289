#include "platform/error.h"

#include <string.h>

#include <fmt/format.h>

namespace velmora {

std::string os_error_description(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

Error Error::from_os(int code) {
  return Error{os_error_description(code), code};
}

Error Error::from_call(std::string_view call, int code) {
  return Error{fmt::format("{}: {}", call, os_error_description(code)), code};
}

}  // namespace velmora
