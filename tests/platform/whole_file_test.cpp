#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Files whose length the kernel reports as 0 still have content.
TEST(WholeFile, ReadsFilesThatReportNoLength) {
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  const auto metadata = file_metadata("/proc/self/status");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->size, 0u);
}

TEST(WholeFile, ReadsEveryByteOfAFileLargerThanOneStep) {
  const fs::path file = fs::temp_directory_path() / "velmora-whole-file-test.bin";
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(file, std::ios::binary) << bytes;
  const auto read = read_whole_file(file);
  fs::remove(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(*read == bytes);
}

TEST(WholeFile, FailuresCarryTheOsCode) {
  struct Case {
    const char* path;
    int metadata_code;  // 0: readable
    int read_code;
  };
  const Case cases[] = {
      {"/no/such/dir/file", ENOENT, ENOENT},
      {"/", 0, EISDIR},
  };
  for (const Case& c : cases) {
    const auto metadata = file_metadata(c.path);
    EXPECT_EQ(metadata.has_value() ? 0 : metadata.error().os_code, c.metadata_code) << c.path;
    const auto read = read_whole_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().os_code, c.read_code) << c.path;
    EXPECT_EQ(read.error().message, os_error_description(c.read_code)) << c.path;
  }
}

}  // namespace
}  // namespace velmora::platform
