#pragma once

// Semantic versions (SemVer 2.0.0) with one extension to its order: when
// major, minor, patch and pre-release are equal, the build metadata decides,
// so two releases that differ only in metadata are still ordered. None orders
// below any; identifiers compare as pre-release ones do; a list that is the
// beginning of the other orders lower. Hence 1.0.0+1 < 1.0.0+2.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // metadata identifiers, in order

  // Total order described above; equal only when every part is equal as written.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Strict SemVer 2.0.0 text: no leading "v", no leading zeros in numbers.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// "1.2.3-rc.1+build.5"
[[nodiscard]] std::string format_version(const Version& version);

// Whether a release is offered over the running version: strictly greater,
// or, when downgrades are allowed, different in any part.
[[nodiscard]] bool is_offered(const Version& current, const Version& release,
                              bool allow_downgrades);

}  // namespace velmora::update
