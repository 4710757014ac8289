#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Files whose length the kernel reports as 0 still have content.
TEST(WholeFile, ReadsFilesThatReportNoLength) {
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  const auto metadata = file_metadata("/proc/self/status");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->size, 0u);
}
#endif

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
    fs::path path;
    int metadata_code;  // 0: readable
    int read_code;
  };
  const fs::path temp = fs::temp_directory_path();
#ifdef _WIN32
  // A folder opened as a file is refused access; a missing folder on the way
  // is a missing path, a missing last part a missing file.
  const Case cases[] = {
      {temp / "velmora-no-such-dir" / "file", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {temp / "velmora-no-such-file", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {temp, 0, ERROR_ACCESS_DENIED},
  };
#else
  const Case cases[] = {
      {"/no/such/dir/file", ENOENT, ENOENT},
      {temp / "velmora-no-such-file", ENOENT, ENOENT},
      {"/", 0, EISDIR},
  };
#endif
  for (const Case& c : cases) {
    const auto metadata = file_metadata(c.path);
    EXPECT_EQ(metadata.has_value() ? 0 : metadata.error().os_code, c.metadata_code) << c.path;
    if (!metadata.has_value()) {
      EXPECT_EQ(metadata.error().message, os_error_description(c.metadata_code)) << c.path;
    }
    const auto read = read_whole_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().os_code, c.read_code) << c.path;
    // The system's own text (whatever its wording) and then the code.
    const std::regex form(".*\\S \\(os error " + std::to_string(c.read_code) + "\\)");
    EXPECT_TRUE(std::regex_match(read.error().message, form)) << read.error().message;
    EXPECT_EQ(read.error().message, os_error_description(c.read_code)) << c.path;
  }
}

}  // namespace
}  // namespace velmora::platform
