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
    std::vector<std::string> argv;
    if (as_nobody) {
      argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    for (std::string arg : {std::string(VELMORA_NODE), std::string(VELMORA_BRIDGE_BACKEND),
                            (m_dir / "reports").string(), (m_dir / "study.dcm").string(), host}) {
      argv.push_back(arg);
    }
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

}  // namespace
}  // namespace velmora::testing
