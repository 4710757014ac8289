#pragma once

// Error values shared by every subsystem. Fallible functions return
// Result<T>; nothing throws across a module line.

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

struct Error {
  // Human-readable text, ready to show to a page or write to the log.
  std::string message;
  // The operating system's error code when the failure came from the OS, else 0.
  int os_code = 0;

  // "{description} (os error {code})" — the form the platform uses for OS failures.
  [[nodiscard]] static Error from_os(int code);
  // As from_os, but the message starts with the failing call: "open: {description} (os error
  // {code})".
  [[nodiscard]] static Error from_call(std::string_view call, int code);
  [[nodiscard]] static Error text(std::string message) { return Error{std::move(message), 0}; }
};

template <class T>
using Result = std::expected<T, Error>;

// Convenience for `return fail("...")` in functions returning Result<T>.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::text(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// The platform's text for an OS error code, "{description} (os error {code})".
// POSIX: strerror text with the errno value; Win32: FormatMessageW text with the
// GetLastError value.
[[nodiscard]] std::string os_error_description(int code);

}  // namespace velmora
