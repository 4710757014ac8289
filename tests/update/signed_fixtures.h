#pragma once

// Keys, packages and signatures the real minisign tool made when the tests
// were built (make_minisign_fixtures.sh), in the folder beside the test
// program. Keys and signatures come as Base64 of the whole file, the form the
// update settings and manifests carry; packages as their bytes.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "tests/logging/test_support.h"
#include "tests/update/minisign_tool.h"

namespace velmora::update::testing {

inline std::filesystem::path fixture_folder() {
  auto self = platform::executable_path();
  return self.has_value() ? self->parent_path() / "minisign-fixtures" : std::filesystem::path();
}

// The bytes of a fixture file; "" when it is missing.
inline std::string fixture_bytes(std::string_view name) {
  return logging::testing::read_file(fixture_folder() / name);
}

// Base64 of a key or signature file; "" when it is missing, so a test can
// tell a folder that was not made from a broken signature.
inline std::string fixture_base64(std::string_view name) {
  const std::string bytes = fixture_bytes(name);
  return bytes.empty() ? std::string() : base64(bytes);
}

}  // namespace velmora::update::testing
