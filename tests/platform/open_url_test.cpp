// Opening a link on Windows through the real cmd.exe, `start` and the system's
// link handler, under Wine: what reaches the browser must be the link as one
// argument, and nothing else may run. The browser is Wine's launcher pointed
// at a recording script (wine_browser.h); a marker program on PATH shows any
// command the link's text would start.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_url.h"
#include "platform/paths.h"
#include "tests/platform/wine_browser.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_winebrowser_passes_it;
using testing::BrowserRecorder;
using testing::MarkerOnPath;

// Defined for every case: an expansion shows in the link, and its value
// would start the marker if the expanded text were parsed as commands.
constexpr char kVariable[] = "VELMORA_VAR";
constexpr char kVariableValue[] = "x&velmora_marker";

class OpenUrlThroughCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runs_under_wine())
      GTEST_SKIP() << "on Windows itself a link would open the real browser";
    m_dir = fs::temp_directory_path() /
            ("velmora-open-url-" + std::to_string(GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_recorder.emplace();
    ASSERT_EQ(m_recorder->setup_error(), "");
    const auto self = executable_path();
    ASSERT_TRUE(self.has_value());
    // Built beside this test.
    m_marker.emplace(self->parent_path() / VELMORA_MARKER_PROGRAM_NAME, m_dir / "bin");
    ASSERT_TRUE(m_marker->installed());
    SetEnvironmentVariableA(kVariable, kVariableValue);
  }
  void TearDown() override {
    SetEnvironmentVariableA(kVariable, nullptr);
    m_marker.reset();
    m_recorder.reset();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Opens `url` and returns the argument lists the browser was started with,
  // once cmd has ended.
  std::vector<std::vector<std::string>> open_and_record(const std::string& url) {
    m_recorder->clear();
    m_marker->forget_runs();
    const auto opened = open_url(url);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_TRUE(testing::wait_for_child_interpreters(30s)) << "cmd still runs for " << url;
    return m_recorder->wait_for_launches(30s);
  }

  fs::path m_dir;
  std::optional<BrowserRecorder> m_recorder;
  std::optional<MarkerOnPath> m_marker;
};

TEST_F(OpenUrlThroughCmd, EachLinkArrivesAsOneArgumentAndStartsNothingElse) {
  struct Case {
    std::string url;
    // What `start` must receive when it differs from the link: a quote and
    // control characters go as %XX (open_url.h).
    std::string sent = {};
  };
  const Case cases[] = {
      {"http://h/?a=1&velmora_marker"},
      {"http://h/?a=1&&velmora_marker||velmora_marker"},
      {"http://h/a|velmora_marker"},
      {"http://h/^&velmora_marker"},
      {"http://h/a^^b^"},
      {"http://h/(x)&velmora_marker&(y)"},
      {"http://h/)&velmora_marker"},
      {"http://h/a<b>c"},
      {"http://h/a b  c?d=e f&velmora_marker"},
      {"http://h/say \"hi\"&velmora_marker", "http://h/say %22hi%22&velmora_marker"},
      // A quote that would end the quoted text and let the rest be commands.
      {"http://h/\"&velmora_marker&\"", "http://h/%22&velmora_marker&%22"},
      {"http://h/a\r\nvelmora_marker", "http://h/a%0D%0Avelmora_marker"},
      // Undefined names stay as they are, and so do percent signs around
      // them. Text that is no valid link reaches winebrowser too: it goes on
      // without being rewritten, which shows every character as it arrived.
      {"http://h/%VELMORA_UNSET%&%20%&velmora_marker"},
      {"http://h/%%VELMORA_UNSET%%|velmora_marker"},
      {"http://h/%VELMORA_UNSET:~0,3%&velmora_marker"},
      {"http://h/!VELMORA_VAR!&^!VELMORA_VAR^!"},
      {"http://h/%zz?a|b^c \"d\" (e) &velmora_marker",
       "http://h/%zz?a|b^c %22d%22 (e) &velmora_marker"},
      {"http://h/\xC3\xA9?q=\xC3\xBC&velmora_marker"},
  };
  for (const Case& c : cases) {
    const std::string sent = c.sent.empty() ? c.url : c.sent;
    const auto launches = open_and_record(c.url);
    ASSERT_EQ(launches.size(), 1u) << c.url;
    EXPECT_EQ(launches.front(), std::vector<std::string>{as_winebrowser_passes_it(sent)}) << c.url;
    EXPECT_FALSE(m_marker->ran()) << c.url;
  }
}

// Under Wine a defined %name% in a link does expand, whatever the line's
// escaping: Wine's cmd expands variables only when it runs the parsed
// command, the carets already gone (Windows' cmd expands first, so there a
// caret inside the name stops it: cmd_line_test.cpp), and Wine's
// ShellExecuteEx expands the link once more. What must still hold is that the
// value stays inside the one link: its & starts nothing.
TEST_F(OpenUrlThroughCmd, UnderWineADefinedVariableExpandsInsideTheLinkOnly) {
  const auto launches = open_and_record("http://h/%VELMORA_VAR%/%VELMORA_VAR:~0,1%");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches.front(), std::vector<std::string>{as_winebrowser_passes_it(
                                  std::string("http://h/") + kVariableValue + "/x")});
  EXPECT_FALSE(m_marker->ran());
}

}  // namespace
}  // namespace velmora::platform
