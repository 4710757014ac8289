// The real program's bridge as the workstation page meets it: on a backend
// of our own user the page may call the commands its grant names and no
// others; with a listener of another user on the backend's port it may call
// nothing at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/integration/child.h"
#include "tests/logging/test_support.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logging::testing::read_file;

class WorkstationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("velmora-wb-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "data");
    // Backends running as another user write their reports here too.
    fs::permissions(m_dir, fs::perms::all);
    std::ofstream(m_dir / "study.dcm", std::ios::binary) << std::string("\x00\x7f\xff", 3);
    std::ofstream(m_dir / "reports").flush();
    fs::permissions(m_dir / "reports", fs::perms::all);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A backend on `host`:3780, as this user or, with `as_nobody`, as another.
  std::unique_ptr<Child> start_backend(const std::string& host, bool as_nobody,
                                       const std::string& log_name) {
    return start_node({VELMORA_BRIDGE_BACKEND, (m_dir / "reports").string(),
                       (m_dir / "study.dcm").string(), host},
                      as_nobody, log_name);
  }

  // `node script args...`, as this user or as another; returns once it listens.
  std::unique_ptr<Child> start_node(const std::vector<std::string>& script_and_args, bool as_nobody,
                                    const std::string& log_name) {
    std::vector<std::string> argv;
    if (as_nobody) {
      argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv.push_back(VELMORA_NODE);
    argv.insert(argv.end(), script_and_args.begin(), script_and_args.end());
    auto backend = std::make_unique<Child>(argv, std::vector<std::pair<std::string, std::string>>{},
                                           m_dir / log_name);
    const std::string up = wait_for(
        [&] {
          return read_file(m_dir / log_name).find("listening") != std::string::npos ? "up" : "";
        },
        10s);
    EXPECT_EQ(up, "up") << read_file(m_dir / log_name);
    return backend;
  }

  // Runs the program until its workstation page has reported once.
  nlohmann::json run_program_until_report() {
    Child program({VELMORA_PROGRAM}, {{"XDG_DATA_HOME", (m_dir / "data").string()}},
                  m_dir / "program.log");
    const std::string report = wait_for(
        [&] {
          std::string text = read_file(m_dir / "reports");
          return text.find('\n') != std::string::npos ? text.substr(0, text.find('\n')) : "";
        },
        40s);
    program.terminate();
    EXPECT_FALSE(report.empty()) << read_file(m_dir / "program.log");
    return report.empty() ? nlohmann::json::object() : nlohmann::json::parse(report);
  }

  fs::path m_dir;
};

bool running_as_root() {
  return ::geteuid() == 0;
}

TEST_F(WorkstationBridge, OurBackendsPageReachesItsGrantedCommandsOnly) {
  auto backend = start_backend("127.0.0.1", false, "backend.log");
  const auto report = run_program_until_report();

  const std::string specs = report.value("specs", "");
  EXPECT_TRUE(specs.starts_with(R"(ok:{"cpu_cores":)") &&
              specs.ends_with(R"(,"os_name":"linux","arch":"x86_64","gpu_accelerated":true})"))
      << specs;
  EXPECT_EQ(report.value("dicom", ""), "ok:[0,127,255]");
  EXPECT_EQ(report.value("log", ""), "err:Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(report.value("close", ""), "err:Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(report.value("version", ""), "err:Command plugin:app|version not allowed by ACL");
}

TEST_F(WorkstationBridge, AListenerOfAnotherUserOnThePortLosesThePageEveryCommand) {
  if (!running_as_root())
    GTEST_SKIP() << "starting a listener as another user needs root";
  struct Case {
    std::string name;
    bool ours_on_ipv4;  // our backend on 127.0.0.1 beside another user's on ::1
  };
  for (const Case& c : {Case{"another user holds 127.0.0.1:3780", false},
                        Case{"ours on 127.0.0.1, another user's on [::1]", true}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(m_dir / "reports", std::ios::trunc).flush();
    auto ipv4 = start_backend("127.0.0.1", !c.ours_on_ipv4, "backend4.log");
    std::unique_ptr<Child> ipv6;
    if (c.ours_on_ipv4)
      ipv6 = start_backend("::1", true, "backend6.log");
    const auto report = run_program_until_report();
    EXPECT_EQ(report.value("specs", ""), "err:Command get_system_specs not allowed by ACL");
    EXPECT_EQ(report.value("dicom", ""), "err:Command read_local_dicom_file not allowed by ACL");
    EXPECT_EQ(report.value("log", ""), "err:Command plugin:log|log not allowed by ACL");
    const std::string log = read_file(m_dir / "program.log");
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  }
}

// The attack on the grant's timing: another user serves the workstation page
// from [::1]:3780 (where `localhost` leads first), plants it in the cache for
// a year (and tries a service worker, which this engine build never
// registers from there), leaves, and only then calls, when the port's
// listeners are ours alone. The page stays refused; and the next run, with
// only our backend, shows our backend's page: without the clearing at
// start-up the planted page comes back from the cache, now with the grant.
TEST_F(WorkstationBridge, APageAnotherUserServedStaysRefusedAndLeavesNothingBehind) {
  if (!running_as_root())
    GTEST_SKIP() << "starting a listener as another user needs root";
  auto ours = start_backend("127.0.0.1", false, "backend.log");
  {
    auto planted = start_node({VELMORA_PLANTED_BACKEND, (m_dir / "study.dcm").string(), "::1"},
                              true, "planted.log");
    const auto report = run_program_until_report();
    EXPECT_EQ(report.value("planted", ""), "cache or server") << report.dump();
    EXPECT_EQ(report.value("specs", ""), "err:Command get_system_specs not allowed by ACL");
    EXPECT_EQ(report.value("dicom", ""), "err:Command read_local_dicom_file not allowed by ACL");
    EXPECT_NE(read_file(m_dir / "planted.log").find("left"), std::string::npos)
        << "the other user's listener never closed";
    const std::string log = read_file(m_dir / "program.log");
    EXPECT_NE(log.find("was loaded while the listener on [::1]:3780 belongs to another user"),
              std::string::npos)
        << log;
  }

  std::ofstream(m_dir / "reports", std::ios::trunc).flush();
  const auto second = run_program_until_report();
  EXPECT_FALSE(second.contains("planted")) << second.dump();
  EXPECT_EQ(second.value("dicom", ""), "ok:[0,127,255]") << second.dump();
}

// Our backend's page frames a page of another origin, which finds no page API,
// then floods the bridge with channel fetches: the web view holds no more
// channels than its limit, the rest are refused with a text, and the page's
// commands still work.
TEST_F(WorkstationBridge, AFramedOriginHasNoApiAndAChannelFloodIsBounded) {
  // Each refusal is a round trip through the engine: a few hundred a second
  // on a busy machine. The window-free channel tests take 100000.
  constexpr int kFetches = 5000;
  constexpr int kChannelLimit = 1024;
  auto backend = start_node(
      {VELMORA_FRAME_FLOOD_BACKEND, (m_dir / "reports").string(), std::to_string(kFetches)}, false,
      "backend.log");
  Child program({VELMORA_PROGRAM}, {{"XDG_DATA_HOME", (m_dir / "data").string()}},
                m_dir / "program.log");
  const auto report_line = [&](std::size_t index) {
    return wait_for(
        [&] {
          std::istringstream lines(read_file(m_dir / "reports"));
          std::string line;
          for (std::size_t i = 0; std::getline(lines, line); ++i) {
            if (i == index)
              return line;
          }
          return std::string();
        },
        180s);
  };

  const std::string before_line = report_line(0);
  ASSERT_FALSE(before_line.empty()) << read_file(m_dir / "program.log");
  const auto before = nlohmann::json::parse(before_line);
  EXPECT_EQ(before.value("frame", ""), "undefined");
  EXPECT_EQ(before.value("top", ""), "object");

  const std::string after_line = report_line(1);
  ASSERT_FALSE(after_line.empty()) << read_file(m_dir / "program.log");
  const auto after = nlohmann::json::parse(after_line);
  EXPECT_EQ(after.value("refused", 0), kFetches - kChannelLimit);
  EXPECT_EQ(after["texts"],
            (nlohmann::json{{"too many channels on this page: at most 1024 may be open at once",
                             kFetches - kChannelLimit}}));
  EXPECT_EQ(after.value("specs", ""), "ok");
  // The program's memory is not weighed here: unbounded, these 5000 fetches
  // would have kept about 5 MiB, less than the engine's own drift over such
  // a run (up to 17 MiB seen). channel_test holds the count at its limit
  // through 100000 fetches, which bounds the memory.
  program.terminate();
}

}  // namespace
}  // namespace velmora::testing
