// The real program, build/app/velmora, as a user meets it: its window under
// a window manager, the road from the start page to the workstation page on
// a test backend, browsing data across runs, and its exit codes.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/integration/child.h"
#include "tests/logging/test_support.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTitle = "Velmora \u2014 Diagnostic Radiology Workstation";

using logging::testing::read_file;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("velmora-it-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "data");
    fs::create_directories(VELMORA_ARTIFACTS_DIR);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void start_backend() {
    m_backend = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "node", VELMORA_TEST_BACKEND,
                                 (m_dir / "reports").string(), "token-1"},
        std::vector<std::pair<std::string, std::string>>{}, m_dir / "backend.log");
    const std::string up = wait_for(
        [&] {
          return read_file(m_dir / "backend.log").find("listening") != std::string::npos ? "up"
                                                                                         : "";
        },
        10s);
    ASSERT_EQ(up, "up") << read_file(m_dir / "backend.log");
  }

  std::unique_ptr<Child> start_program(const fs::path& data_home) {
    return std::make_unique<Child>(
        std::vector<std::string>{VELMORA_PROGRAM},
        std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data_home.string()}},
        m_dir / "program.log");
  }

  // The X id of the program's window once it is mapped, or "".
  static std::string window_id() { return window_titled(kTitle, 20s); }

  static std::string xprop(const std::string& id, const std::string& property) {
    return command_output("xprop -id " + id + " " + property);
  }

  // The window's inner size as "WxH".
  static std::string inner_size(const std::string& id) {
    const std::string info = command_output("xwininfo -id " + id);
    auto field = [&](const std::string& name) {
      const auto at = info.find(name);
      return at == std::string::npos ? 0 : std::stoi(info.substr(at + name.size()));
    };
    return std::to_string(field("Width: ")) + "x" + std::to_string(field("Height: "));
  }

  // Report lines of the test backend's workstation page with this event.
  std::vector<nlohmann::json> reports(const std::string& event) {
    std::vector<nlohmann::json> found;
    std::istringstream lines(read_file(m_dir / "reports"));
    for (std::string line; std::getline(lines, line);) {
      auto report = nlohmann::json::parse(line, nullptr, false);
      if (report.is_object() && report.value("event", "") == event)
        found.push_back(report);
    }
    return found;
  }

  void wait_for_reports(const std::string& event, std::size_t count) {
    (void)wait_for([&] { return reports(event).size() >= count ? "yes" : ""; }, 30s);
  }

  void screenshot(const std::string& name) {
    (void)command_output(std::string("import -window root '") + VELMORA_ARTIFACTS_DIR + "/" + name +
                         "'");
  }

  // Closes the window through the window manager, as a user does; the exit code.
  std::optional<int> close_and_wait(Child& program, const std::string& id) {
    (void)command_output("wmctrl -i -c " + id);
    return program.wait(20s);
  }

  fs::path m_dir;
  std::unique_ptr<Child> m_backend;
};

TEST_F(ProgramTest, WindowOpensMaximisedRestoresTo1600x1000KeepsItsMinimumAndClosesWithZero) {
  start_backend();  // so the program starts no backend of its own
  auto program = start_program(m_dir / "data");
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << read_file(m_dir / "program.log");

  EXPECT_EQ(trim(xprop(id, "_NET_WM_NAME")), "_NET_WM_NAME(UTF8_STRING) = \"" + kTitle + "\"");
  const std::string maximised = wait_for(
      [&] {
        const std::string state = xprop(id, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                       state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos
                   ? state
                   : "";
      },
      10s);
  EXPECT_FALSE(maximised.empty()) << xprop(id, "_NET_WM_STATE");
  EXPECT_NE(xprop(id, "WM_NORMAL_HINTS").find("program specified minimum size: 1100 by 700"),
            std::string::npos)
      << xprop(id, "WM_NORMAL_HINTS");

  // The record's PNG icon reached the window.
  const std::string icon =
      command_output("xprop -id " + id + " -f _NET_WM_ICON 32c ' = $0x$1\\n' _NET_WM_ICON");
  EXPECT_TRUE(std::regex_search(icon, std::regex(" = [1-9][0-9]*x[1-9][0-9]*"))) << icon;

  (void)command_output("wmctrl -i -r " + id + " -b remove,maximized_vert,maximized_horz");
  EXPECT_EQ(wait_for([&] { return inner_size(id) == "1600x1000" ? "1600x1000" : ""; }, 10s),
            "1600x1000")
      << inner_size(id);

  // Asking for less than the minimum gets the minimum.
  (void)command_output("xdotool windowsize " + id + " 600 400");
  EXPECT_EQ(wait_for([&] { return inner_size(id) == "1100x700" ? "1100x700" : ""; }, 10s),
            "1100x700")
      << inner_size(id);

  EXPECT_EQ(close_and_wait(*program, id), std::optional<int>(0))
      << read_file(m_dir / "program.log");
}

TEST_F(ProgramTest, StartPageHandsOverToTheWorkstationWhoseStorageSurvivesARestart) {
  start_backend();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto program = start_program(m_dir / "data");
    const std::string id = window_id();
    ASSERT_FALSE(id.empty()) << read_file(m_dir / "program.log");
    wait_for_reports("after-back", static_cast<std::size_t>(run));
    if (run == 1)
      screenshot("workstation-page.png");

    const auto loads = reports("load");
    ASSERT_EQ(loads.size(), static_cast<std::size_t>(run)) << read_file(m_dir / "reports");
    const nlohmann::json& load = loads.back();
    EXPECT_EQ(load["href"], "http://localhost:3780/desktop");
    // The start page replaced itself: it is not in the history to go back to.
    EXPECT_EQ(load["historyLength"], 1);
    EXPECT_EQ(reports("after-back").back()["href"], "http://localhost:3780/desktop");
    EXPECT_EQ(load["previous"], run == 1 ? nlohmann::json() : nlohmann::json("token-1"));

    EXPECT_EQ(close_and_wait(*program, id), std::optional<int>(0))
        << read_file(m_dir / "program.log");
  }
}

TEST_F(ProgramTest, AStartUpFailureEndsWith101AndSaysWhy) {
  // The log folder cannot be created below a regular file.
  std::ofstream(m_dir / "not-a-folder") << "x";
  auto program = start_program(m_dir / "not-a-folder" / "data");
  EXPECT_EQ(program->wait(30s), std::optional<int>(101));
  const std::string output = read_file(m_dir / "program.log");
  EXPECT_NE(
      output.find("error while building the application: failed to initialize plugin `log`: "),
      std::string::npos)
      << output;
}

}  // namespace
}  // namespace velmora::testing
