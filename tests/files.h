#pragma once

// Files a test reads back, and files the build places beside the test.

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::test_env {

// The whole file, or empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

// What another process wrote whole and renamed into place, once it can be
// read; empty when nothing came within `limit`. That the file exists is not
// enough on Windows and under Wine: the renaming process holds it open for
// deletion for a moment after the rename, and an open that does not share
// deletion fails meanwhile (a CI run once read no ports from a TLS server so).
[[nodiscard]] std::string read_once_written(const std::filesystem::path& file,
                                            std::chrono::milliseconds limit);

// `relative` in the folder of the running test program (where the build lays
// out what the test runs); empty when that folder cannot be told.
[[nodiscard]] std::filesystem::path beside_test(const std::filesystem::path& relative);

}  // namespace velmora::test_env
