// The process-wide logger can be installed once per process, so everything
// that needs it lives in this executable.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/logger.h"
#include "logging/page_log.h"
#include "tests/logging/test_support.h"

namespace velmora::logging {
namespace {

using testing::read_file;
using testing::strip_stamps;
using testing::TempDir;
using testing::write_file;

// Points XDG_DATA_HOME at `folder` for one scope.
class DataHome {
 public:
  explicit DataHome(const std::filesystem::path& folder) {
    if (const char* old = getenv("XDG_DATA_HOME"); old != nullptr)
      m_saved = old;
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~DataHome() {
    m_saved.has_value() ? setenv("XDG_DATA_HOME", m_saved->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

 private:
  std::optional<std::string> m_saved;
};

struct Installed {
  TempDir home;
  Result<void> result;
  std::filesystem::path file;
};

// Installs once for the whole process; every test sees the same log. The
// scratch folder goes at exit, after the last record.
Installed& installed() {
  static Installed state;
  static const bool once = [] {
    DataHome home(state.home.path() / "data");
    state.result = install_app_logger("com.velmora.workstation", "Velmora");
    state.file = state.home.path() / "data" / "com.velmora.workstation" / "logs" / "Velmora.log";
    return true;
  }();
  static_cast<void>(once);
  return state;
}

TEST(InstallAppLogger, CreatesTheFolderTreeAndAnEmptyLogThenRefusesASecondInstall) {
  Installed& state = installed();
  ASSERT_TRUE(state.result.has_value()) << state.result.error().message;
  ASSERT_TRUE(std::filesystem::is_regular_file(state.file));

  DataHome home(state.home.path() / "other");
  const auto again = install_app_logger("com.velmora.workstation", "Velmora");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("already installed"), std::string::npos);
}

TEST(InstallAppLogger, FailsWithAClearTextWhenTheLogCannotBeSetUp) {
  TempDir temp;
  write_file(temp.path() / "plain-file", "x");
  std::filesystem::create_directories(temp.path() / "dir-as-file" / "com.velmora.workstation" /
                                      "logs" / "Velmora.log");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-file", "cannot set up the log: the log folder cannot be created: mkdir "},
      {"dir-as-file", "cannot set up the log: the log file cannot be opened: open "},
  };
  for (const auto& [data_home, expected] : cases) {
    DataHome home(temp.path() / data_home);
    const auto result = install_app_logger("com.velmora.workstation", "Velmora");
    ASSERT_FALSE(result.has_value()) << data_home;
    EXPECT_TRUE(result.error().message.starts_with(expected)) << result.error().message;
  }
}

// A type whose formatting is observable, to prove rejected records skip it.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace velmora::logging

template <>
struct fmt::formatter<velmora::logging::Counted> : fmt::formatter<int> {
  auto format(const velmora::logging::Counted& value, fmt::format_context& context) const {
    return fmt::formatter<int>::format(++*value.formatted, context);
  }
};

namespace velmora::logging {
namespace {

TEST(InstalledLogger, MacrosWriteInfoAndAboveToBothSinksAndNeverFormatRejectedRecords) {
  Installed& state = installed();
  ASSERT_TRUE(state.result.has_value());
  const std::size_t start = read_file(state.file).size();
  int formatted = 0;
  ::testing::internal::CaptureStdout();
  VLOG_DEBUG("app_lib", "debug {}", Counted{&formatted});
  VLOG_TRACE("app_lib", "trace {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  VLOG_INFO("app_lib", "info {}", Counted{&formatted});
  VLOG_WARN("velmora::updater", "warn");
  VLOG_ERROR("app_lib", "error");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string expected =
      "[app_lib][INFO] info 1\n[velmora::updater][WARN] warn\n[app_lib][ERROR] error\n";
  EXPECT_EQ(strip_stamps(out), expected);
  EXPECT_EQ(strip_stamps(read_file(state.file).substr(start)), expected);
}

TEST(InstalledLogger, PageRecordsMapLevelsAndTargetsAndObeyTheMinimum) {
  Installed& state = installed();
  ASSERT_TRUE(state.result.has_value());
  const std::size_t start = read_file(state.file).size();
  using Json = nlohmann::json;
  const std::vector<Json> calls = {
      {{"level", 1}, {"message", "trace"}},
      {{"level", 2}, {"message", "debug"}, {"location", "app.js"}},
      {{"level", 3}, {"message", "info"}},
      {{"level", 4}, {"message", "warn"}, {"location", "app.js:12"}, {"line", 12}},
      {{"level", 5},
       {"message", "error\nstack"},
       {"location", nullptr},
       {"keyValues", {{"a", "b"}}}},
  };
  std::vector<std::expected<Json, std::string>> replies;
  ::testing::internal::CaptureStdout();
  for (const Json& call : calls) replies.push_back(page_log_command(call));
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_EQ(
      strip_stamps(out),
      "[webview][INFO] info\n[webview::app.js:12][WARN] warn\n[webview][ERROR] error\nstack\n");
  EXPECT_EQ(read_file(state.file).substr(start), out);
}

}  // namespace
}  // namespace velmora::logging
