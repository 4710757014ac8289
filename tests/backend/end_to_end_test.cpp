// The whole program with its demo backend: launch at start, stop at window
// close, and a backend found running is reused and left alone. Needs a
// display with a window manager ($DISPLAY) and holds 127.0.0.1:3780.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <sstream>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "platform/process.h"
#include "tests/backend/support.h"

// Starts the real program as a child process, sends its output to a scratch file, and judges it by
// the log lines found there, by probes of port 3780 and by process ids. Program and backend come
// up in their own time, so the tests poll with eventually instead of expecting results at once.
// Both tests need the same fixed port, so the fixture fails a test when something already answers
// there, and each test waits for its backend to be gone before it ends.
extern char** environ;

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kWindowTitle = "Velmora — Diagnostic Radiology Workstation";
constexpr const char* kSpawnedPrefix = "Backend server spawned successfully with PID ";
const fs::path kProgram = VELMORA_TEST_PROGRAM;
const fs::path kDemoServer =
    fs::path(VELMORA_TEST_PROGRAM).parent_path() / "standalone" / "server.js";

bool port_3780_answers() {
  return platform::tcp_connect_probe(*platform::parse_ipv4_socket_address("127.0.0.1:3780"))
      .has_value();
}

// Runs a command to its end; its exit status, or -1.
int run_command(std::vector<std::string> argv) {
  // posix_spawnp takes a null-terminated array of mutable pointers. These point into the strings
  // of argv, so argv must stay unchanged until the call returns.
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
    return -1;
  int status = 0;
  // A command ended by a signal has no exit status and gives -1, just like one that could not be
  // started.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program under test, its output going to a file.
class Program {
 public:
  Program(const fs::path& output) : m_output(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in order: descriptor 1 is opened on the file first, then
    // copied to 2. Both streams then share one file offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = kProgram.string();
    char* argv[] = {program.data(), nullptr};
    // After a failed posix_spawn the pid is unspecified, so it is set back to -1, which started()
    // and the destructor test for.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // Once m_status is set the process has been collected and its id may belong to another one, so
    // it must not be signalled.
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] bool started() const { return m_pid > 0; }
  [[nodiscard]] std::string output() const { return read_file(m_output); }

  [[nodiscard]] bool has_exited() {
    if (m_status)
      return true;
    int status = 0;
    // waitpid gives 0 while the process still runs. An ended process can be collected only once,
    // so its status is kept for later calls.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid)
      m_status = status;
    return m_status.has_value();
  }

  // Asks the window manager to close the main window until the program ends.
  // Its exit code, or -1 when it did not end in time.
  int close_window() {
    // The window may not be up yet when the first request goes out, so wmctrl's own result is
    // ignored and the request is repeated. Each round asks once and then waits up to 2 seconds,
    // within 30 seconds overall.
    eventually(
        [this] {
          if (has_exited())
            return true;
          run_command({"wmctrl", "-c", kWindowTitle});
          return eventually([this] { return has_exited(); }, std::chrono::seconds(2));
        },
        std::chrono::seconds(30));
    return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
  }

 private:
  fs::path m_output;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

std::optional<pid_t> launched_pid(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A log line: [date][time][target][LEVEL] message
    const auto start = line.find("] ");
    if (start == std::string::npos)
      continue;
    // The bracketed fields follow each other without spaces, so the first "] " ends the last
    // field, and adding 2 skips the bracket and the space to reach the message.
    if (auto pid = pid_after(line.substr(start + 2), kSpawnedPrefix))
      return pid;
  }
  return std::nullopt;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("DISPLAY") == nullptr)
      GTEST_FAIL() << "needs $DISPLAY with a window manager";
    ASSERT_FALSE(port_3780_answers()) << "something else listens on 127.0.0.1:3780";
  }

  ScratchDir m_scratch;
  // Declared after m_scratch because its initializer uses that path. The program inherits the
  // variable through environ, so it must be set before a Program is built.
  EnvScope m_data{"XDG_DATA_HOME", (m_scratch.path() / "data").string()};
  // No development tree around the current directory.
  CurrentDirScope m_cwd{m_scratch.path()};
};

TEST_F(EndToEnd, LaunchesTheBackendBesideItAndStopsItWhenTheWindowCloses) {
  Program program(m_scratch.path() / "out.log");
  ASSERT_TRUE(program.started());
  std::optional<pid_t> backend;
  // Each poll rereads the whole file, and the assignment inside the condition keeps the pid for
  // the checks after the window closes.
  ASSERT_TRUE(eventually([&] { return (backend = launched_pid(program.output())).has_value(); },
                         std::chrono::seconds(30)))
      << program.output();
  EXPECT_NE(program.output().find(kDemoServer.string() + " (cwd: \"" +
                                  kDemoServer.parent_path().string() + "\")"),
            std::string::npos)
      << program.output();
  EXPECT_TRUE(eventually(port_3780_answers)) << "the demo backend never listened";

  EXPECT_EQ(program.close_window(), 0) << program.output();
  const std::string stop = "Stopping background backend server (PID " + std::to_string(*backend);
  const std::string output = program.output();
  EXPECT_NE(output.find(stop), std::string::npos) << output;
  // The first and last match are at the same place only if the line occurs once.
  EXPECT_EQ(output.find(stop), output.rfind(stop)) << "stopped twice:\n" << output;
  EXPECT_TRUE(eventually([&] { return process_gone(*backend); }));
  EXPECT_TRUE(eventually([] { return !port_3780_answers(); }));
}

TEST_F(EndToEnd, ABackendLeftRunningIsReusedAndLeftRunning) {
  platform::SpawnOptions options;
  options.program = "node";
  options.args = {kDemoServer.string()};
  options.env_add = {{"PORT", "3780"}, {"HOSTNAME", "127.0.0.1"}};
  auto earlier = platform::spawn(options);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
  // Copied now because the checks at the end still need the id after the handle is released.
  const auto earlier_pid = static_cast<pid_t>(earlier->pid());
  ASSERT_TRUE(eventually(port_3780_answers));

  {
    // The inner block destroys the program before the backend is checked, so the checks below see
    // what is left after it has ended.
    Program program(m_scratch.path() / "out.log");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually(
        [&] {
          return program.output().find("Velmora backend is already running on port 3780.") !=
                 std::string::npos;
        },
        std::chrono::seconds(30)))
        << program.output();
    EXPECT_EQ(program.close_window(), 0) << program.output();
    EXPECT_EQ(program.output().find("Stopping background backend server"), std::string::npos);
    EXPECT_EQ(program.output().find(kSpawnedPrefix), std::string::npos);
  }
  EXPECT_TRUE(process_running(earlier_pid)) << "the program stopped a backend it did not launch";
  EXPECT_TRUE(port_3780_answers());

  (void)earlier->terminate(1);
  earlier->release();
  EXPECT_TRUE(eventually([&] { return process_gone(earlier_pid); }));
}

}  // namespace
}  // namespace velmora::backend
