// How the real program ends when it is not closed. With the demo backend
// it launches, ended from outside: SIGTERM (log-out, service manager),
// SIGHUP (closed terminal) and SIGINT (Ctrl-C) go through its exit path, so
// the backend it launched is stopped with the usual log line and the exit
// status is 128 + the signal's number; a second signal while it is exiting
// changes nothing. And an exception escaping the configuration thread ends
// it like every other start-up failure: 101 and one message on standard
// error, never SIGABRT (the real start-up, shell/startup.cpp, linked with
// the throwing builder of throwing_config.cpp; no display is reached).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/integration/child.h"
#include "tests/logging/test_support.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logging::testing::read_file;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all))
    return true;
  const auto close = all.rfind(')');
  return close != std::string::npos && all.compare(close, 4, ") Z ") == 0;
}

TEST(Signals, EachEndsTheProgramThroughItsExitPathAndStopsTheBackendItLaunched) {
  struct Case {
    int signal;
    const char* name;
    int status;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", 143},
      {SIGHUP, "SIGHUP", 129},
      {SIGINT, "SIGINT", 130},
  };
  const fs::path dir = fs::temp_directory_path() / ("velmora-signals-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path log_file = dir / "data" / "com.velmora.workstation" / "logs" / "Velmora.log";
    // The shell's own id is the program's once it execs, so the test knows
    // whom to signal.
    Child program({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$1\"", (dir / "pid").string(),
                   VELMORA_PROGRAM},
                  {{"XDG_DATA_HOME", (dir / "data").string()}}, dir / "output.log");
    ASSERT_TRUE(program.started());

    const std::regex spawned(R"(Backend server spawned successfully with PID (\d+))");
    std::smatch match;
    const std::string log = wait_for(
        [&] {
          std::string text = read_file(log_file);
          return std::regex_search(text, match, spawned) ? text : std::string();
        },
        30s);
    ASSERT_FALSE(log.empty()) << "no backend launched (is 127.0.0.1:3780 taken?)\n"
                              << read_file(dir / "output.log");
    const pid_t backend = std::stoi(match[1]);
    const pid_t pid = std::stoi(read_file(dir / "pid"));

    const std::string stop_line =
        "Stopping background backend server (PID " + std::to_string(backend) + ")...";
    ASSERT_EQ(kill(pid, c.signal), 0);
    const std::string stopping = wait_for(
        [&] { return read_file(log_file).find(stop_line) != std::string::npos ? "y" : ""; }, 20s);
    EXPECT_EQ(stopping, "y") << read_file(dir / "output.log");
    kill(pid, SIGTERM);  // while exiting: must neither crash it nor change its status

    EXPECT_EQ(program.wait(20s), std::optional<int>(c.status)) << read_file(dir / "output.log");
    const std::string final_log = read_file(log_file);
    EXPECT_EQ(count(final_log, stop_line), 1u) << final_log;
    EXPECT_EQ(count(final_log, std::string("Received ") + c.name), 1u) << final_log;
    EXPECT_EQ(wait_for([&] { return process_gone(backend) ? "gone" : ""; }, 5s), "gone")
        << "the backend (PID " << backend << ") outlived the program";
    if (!process_gone(backend))
      kill(backend, SIGKILL);
  }
  fs::remove_all(dir);
}

TEST(ConfigException, EndsWith101AndTheMessageInsteadOfAborting) {
  struct Case {
    const char* thrown;
    const char* first_line;
  };
  const Case cases[] = {
      {"bad_alloc", "the configuration could not be built: std::bad_alloc"},
      {"runtime_error", "the configuration could not be built: the icon table is corrupt"},
      {"int", "the configuration could not be built: an unknown exception"},
  };
  const fs::path output = fs::temp_directory_path() /
                          ("velmora-config-exception-" + std::to_string(::getpid()) + ".log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    fs::remove(output);
    Child program({VELMORA_THROWING_CONFIG_PROGRAM}, {{"VELMORA_TEST_CONFIG_THROWS", c.thrown}},
                  output);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(30s), std::optional<int>(101));
    EXPECT_EQ(read_file(output), std::string(c.first_line) +
                                     "\nThe generated configuration failed during creation.\n");
  }
  fs::remove(output);
}

}  // namespace
}  // namespace velmora::testing
