// The process-wide logger can be installed once per process, so everything
// that needs it lives in this executable.
//
// POSIX steers the log folder through XDG_DATA_HOME into a scratch folder.
// Windows names it through the shell (FOLDERID_LocalAppData, inside the test's
// own Wine prefix in CI), so the tests there use identifiers of their own
// below it, cleared first; CTest runs them one at a time.

#include <gtest/gtest.h>
#include <stdlib.h>

#ifdef _WIN32
#include <shlobj.h>
#endif

#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/logger.h"
#include "logging/page_log.h"
#include "tests/logging/test_support.h"

#ifdef _WIN32
#include "platform/paths.h"
#include "platform/process.h"
#endif

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::strip_stamps;
using testing::TempDir;
using testing::write_file;

#ifdef _WIN32
constexpr const char* kIdentifier = "com.velmora.workstation.tests";

// Asked of the shell here, not through the platform layer under test.
fs::path local_app_data() {
  PWSTR raw = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)))
    folder = raw;
  CoTaskMemFree(raw);
  return folder;
}

// A folder below the local application-data folder, emptied now and removed
// with the object (unless a file in it is still held open).
class AppDataFolder {
 public:
  explicit AppDataFolder(const std::string& identifier) : m_path(local_app_data() / identifier) {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  ~AppDataFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  AppDataFolder(const AppDataFolder&) = delete;
  AppDataFolder& operator=(const AppDataFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};
#else
constexpr const char* kIdentifier = "com.velmora.workstation";

// Points XDG_DATA_HOME at `folder` for one scope.
class DataHome {
 public:
  explicit DataHome(const fs::path& folder) {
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
#endif

struct Installed {
  TempDir home;
  Result<void> result;
  fs::path file;
};

// Installs once for the whole process; every test sees the same log. The
// scratch folder goes at exit, after the last record.
Installed& installed() {
  static Installed state;
  static const bool once = [] {
#ifdef _WIN32
    // The log stays open for the life of the process: its folder is only
    // emptied again by the next run.
    const fs::path root = local_app_data();
    std::error_code ignored;
    fs::remove_all(root / kIdentifier, ignored);
#else
    const fs::path root = state.home.path() / "data";
    DataHome home(root);
#endif
    state.result = install_app_logger(kIdentifier, "Velmora");
    state.file = root / kIdentifier / "logs" / "Velmora.log";
    return true;
  }();
  static_cast<void>(once);
  return state;
}

TEST(InstallAppLogger, CreatesTheFolderTreeAndAnEmptyLogThenRefusesASecondInstall) {
  Installed& state = installed();
  ASSERT_TRUE(state.result.has_value()) << state.result.error().message;
  ASSERT_TRUE(fs::is_regular_file(state.file)) << state.file;
  EXPECT_EQ(fs::file_size(state.file), 0u);

#ifdef _WIN32
  const AppDataFolder other(std::string(kIdentifier) + "-other");
  const auto again = install_app_logger(kIdentifier + std::string("-other"), "Velmora");
#else
  DataHome home(state.home.path() / "other");
  const auto again = install_app_logger(kIdentifier, "Velmora");
#endif
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("already installed"), std::string::npos);
}

TEST(InstallAppLogger, FailsWithAClearTextWhenTheLogCannotBeSetUp) {
#ifdef _WIN32
  const std::string mkdir = "CreateDirectoryW ";
  const std::string open = "CreateFileW ";
#else
  const std::string mkdir = "mkdir ";
  const std::string open = "open ";
#endif
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain-file", "cannot set up the log: the log folder cannot be created: " + mkdir},
      {"dir-as-file", "cannot set up the log: the log file cannot be opened: " + open},
  };
  TempDir temp;
  for (const Case& c : cases) {
#ifdef _WIN32
    // Identifiers of their own, each a folder below the local application data.
    const std::string identifier = std::string(kIdentifier) + "-" + c.name;
    const AppDataFolder place(identifier);
    const fs::path data_home = place.path().parent_path();
#else
    const std::string identifier = kIdentifier;
    const fs::path data_home = temp.path() / c.name;
    DataHome home(data_home);
#endif
    if (c.name == "plain-file") {
      fs::create_directories(data_home);
      write_file(data_home / identifier, "x");
    } else {
      fs::create_directories(data_home / identifier / "logs" / "Velmora.log");
    }
    const auto result = install_app_logger(identifier, "Velmora");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
    EXPECT_NE(result.error().message.find((data_home / identifier).string()), std::string::npos)
        << result.error().message;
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
  testing::capture_stdout();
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
  testing::capture_stdout();
  for (const Json& call : calls) replies.push_back(page_log_command(call));
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  // A page's message stays on its one line.
  EXPECT_EQ(
      strip_stamps(out),
      "[webview][INFO] info\n[webview::app.js:12][WARN] warn\n[webview][ERROR] error\\nstack\n");
  EXPECT_EQ(read_file(state.file).substr(start), out);
}

#ifdef _WIN32
// A program of its own installs the log (log_child.cpp), as the shell does at
// start, with its standard streams redirected to files in the C runtime's
// default text mode; every line must still end in LF alone, on standard
// output, on standard error and in the file.
TEST(InstalledLogger, AFreshProcessEndsEveryLineInALineFeedAloneOnAllThreeOutputs) {
  const std::string identifier = std::string(kIdentifier) + "-child";
  const AppDataFolder place(identifier);
  const fs::path log = place.path() / "logs" / "Velmora.log";
  TempDir temp;
  const fs::path out = temp.path() / "out.txt";
  const fs::path err = temp.path() / "err.txt";

  platform::SpawnOptions options;
  options.program = platform::executable_path()->parent_path() / VELMORA_LOG_CHILD_NAME;
  options.args = {out.string(), err.string(), identifier, log.string()};
  auto child = platform::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child->pid());
  ASSERT_NE(process, nullptr);
  child->release();
  ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  ASSERT_EQ(code, 0u) << read_file(err);

  const std::string full = std::string(40000, 'f');
  EXPECT_EQ(strip_stamps(read_file(out)), "[app_lib][INFO] first\\nsecond\n[app_lib][WARN] " + full +
                                              "\n[app_lib][ERROR] held back\n"
                                              "[app_lib][INFO] after\n");
  EXPECT_EQ(strip_stamps(read_file(log)), "[app_lib][ERROR] held back\n[app_lib][INFO] after\n");
  const std::string report = read_file(err);
  EXPECT_TRUE(report.starts_with("Error performing logging.\n\tattempted to log: held back\n"))
      << report;
  EXPECT_TRUE(report.ends_with(" (os error 32)")) << report;
  for (const fs::path& file : {out, err, log}) {
    EXPECT_EQ(read_file(file).find('\r'), std::string::npos) << file;
  }
}
#endif

}  // namespace
}  // namespace velmora::logging
