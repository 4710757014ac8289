// "plugin:process|exit" and "plugin:process|restart" in a real host program
// (process_probe.cpp): the exit status a page asks for, the exit request that
// lets the program stop its backend, a refused code that leaves the program
// running, and the paths where no running loop takes the request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/child.h"
#include "tests/logging/test_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::Child;

using velmora::logging::testing::read_file;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProcessExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("velmora-process-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  struct Run {
    std::optional<int> status;
    std::string output;
  };
  Run run_probe(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {},
                std::string program = VELMORA_PROCESS_PROBE) {
    const fs::path output = m_dir / ("output-" + std::to_string(m_runs++));
    args.insert(args.begin(), program);
    env.emplace_back("XDG_DATA_HOME", (m_dir / "data").string());
    Child child(args, env, output);
    EXPECT_TRUE(child.started());
    Run run;
    run.status = child.wait(std::chrono::seconds(60));
    run.output = read_file(output);
    return run;
  }

  // The restarted instance is not our child: wait for its line.
  std::string wait_for_second(const fs::path& mark) {
    return velmora::testing::wait_for(
        [&] {
          const std::string text = read_file(mark);
          return contains(text, "second") ? text : std::string();
        },
        std::chrono::seconds(10));
  }

  fs::path m_dir;
  int m_runs = 0;
};

TEST_F(ProcessExitTest, ExitEndsTheRunThroughTheExitRequestWithTheCode) {
  struct Case {
    std::string args;
    int status;  // POSIX keeps the low 8 bits of the code
  };
  const std::vector<Case> cases = {
      {R"({"code":3})", 3},
      {R"({"code":-1})", 255},
      {R"({"code":0})", 0},
      {R"({"code":2147483647})", 255},
  };
  for (const Case& c : cases) {
    const Run run = run_probe({"call", "exit", c.args});
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
    EXPECT_TRUE(contains(run.output, "exit requested\n")) << run.output;
    EXPECT_TRUE(contains(run.output, "reply: null\n")) << run.output;
  }
}

TEST_F(ProcessExitTest, IllTypedCodeIsRefusedAndTheProgramGoesOn) {
  const Run run = run_probe({"call", "exit", R"({"code":"3"})"});
  EXPECT_EQ(run.output,
            "reply error: invalid args `code` for command `exit`: invalid type: string \"3\", "
            "expected i32\n"
            "still running\n"
            "exit requested\n");
  EXPECT_EQ(run.status, 42);  // the probe's own exit after the check
}

TEST_F(ProcessExitTest, ExitWithNoRunningLoopLogsAndEndsAtOnceWithTheCode) {
  const Run run = run_probe({"unrun", "exit", R"({"code":5})"});
  EXPECT_EQ(run.status, 5) << run.output;
  // No reply and no exit request: the process ended inside the command.
  EXPECT_EQ(run.output, "[host::app][ERROR] failed to exit: the event loop is not running\n");
}

TEST_F(ProcessExitTest, RestartStartsTheProgramAgainWithItsArguments) {
  const fs::path mark = m_dir / "mark";
  const Run run = run_probe({"call", "restart", "{}", "two words", ""},
                            {{"VELMORA_PROCESS_MARK", mark.string()}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "exit requested\n")) << run.output;
  EXPECT_EQ(wait_for_second(mark), "first\nsecond:[call][restart][{}][two words][]\n");
}

TEST_F(ProcessExitTest, RestartWithNoRunningLoopStillStartsTheNewInstance) {
  const fs::path mark = m_dir / "mark";
  const Run run =
      run_probe({"unrun", "restart", "{}", "x"}, {{"VELMORA_PROCESS_MARK", mark.string()}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");  // nothing to report, and the process ended in the command
  EXPECT_EQ(wait_for_second(mark), "first\nsecond:[unrun][restart][{}][x]\n");
}

TEST_F(ProcessExitTest, RestartWhoseExecutableIsGoneLogsAndEndsWithZero) {
  const fs::path copy = m_dir / "probe-copy";
  fs::copy_file(VELMORA_PROCESS_PROBE, copy);
  const fs::path mark = m_dir / "mark";
  const Run run = run_probe(
      {"unrun", "restart", "{}"},
      {{"VELMORA_PROCESS_MARK", mark.string()}, {"VELMORA_PROCESS_DELETE_SELF", copy.string()}},
      copy.string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.output.starts_with("[host::process][ERROR] failed to restart app: "))
      << run.output;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(mark), "first\n");  // no new instance
}

}  // namespace
