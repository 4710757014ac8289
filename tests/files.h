#pragma once

// Files a test reads back, and files the build places beside the test.

#include <filesystem>
#include <string>

namespace velmora::test_env {

// The whole file, or empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

// `relative` in the folder of the running test program (where the build lays
// out what the test runs); empty when that folder cannot be told.
[[nodiscard]] std::filesystem::path beside_test(const std::filesystem::path& relative);

}  // namespace velmora::test_env
