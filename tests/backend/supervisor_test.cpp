// The supervisor with real Node.js children. Every test here may probe or
// bind 127.0.0.1:3780, so CTest runs them one at a time (port3780 lock).

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/supervisor.h"
#include "backend/supervisor_internal.h"
#include "platform/net.h"
#include "tests/backend/support.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using namespace testing;

constexpr const char* kSpawnedPrefix = "Backend server spawned successfully with PID ";
constexpr const char* kStoppingPrefix = "Stopping background backend server (PID ";

// Records which script ran where, then ends at once.
constexpr const char* kReportAndExit =
    "require('fs').writeFileSync(process.env.VELMORA_TEST_REPORT,"
    " JSON.stringify({script: __filename, cwd: process.cwd()}));\n";
constexpr const char* kIdle = "setInterval(() => {}, 1000);\n";

bool port_3780_answers() {
  return platform::tcp_connect_probe(*platform::parse_ipv4_socket_address("127.0.0.1:3780"))
      .has_value();
}

std::vector<std::string> messages() {
  std::vector<std::string> result;
  for (const auto& line : captured_log()) result.push_back(line.message);
  return result;
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : m_cwd(m_scratch.path()) {
    fs::create_directories(resource_dir());
    fs::create_directories(executable_dir());
    clear_log();
  }

  void TearDown() override {
    stop_backend_in(m_slot);
    stop_backend();
    for (const pid_t pid : launched()) {
      EXPECT_TRUE(eventually([pid] { return process_gone(pid); })) << "left pid " << pid;
    }
  }

  fs::path resource_dir() const { return m_scratch.path() / "res"; }
  fs::path executable_dir() const { return m_scratch.path() / "exe"; }
  fs::path report() const { return m_scratch.path() / "report.json"; }

  SupervisorOptions options() const {
    SupervisorOptions result;
    result.probe_address = refused_address();
    result.resource_dir = resource_dir();
    result.executable_dir = executable_dir();
    return result;
  }

  // Every backend launched so far in this test, from the log.
  std::vector<pid_t> launched() {
    for (const auto& message : messages()) {
      if (auto pid = pid_after(message, kSpawnedPrefix))
        m_launched.push_back(*pid);
    }
    std::sort(m_launched.begin(), m_launched.end());
    m_launched.erase(std::unique(m_launched.begin(), m_launched.end()), m_launched.end());
    return m_launched;
  }

  pid_t last_launched_pid() {
    const auto all = messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (auto pid = pid_after(*it, kSpawnedPrefix))
        return *pid;
    }
    ADD_FAILURE() << "no launch in the log";
    return -1;
  }

  nlohmann::json wait_for_report() {
    EXPECT_TRUE(eventually([this] { return fs::exists(report()); })) << "the backend never ran";
    try {
      return nlohmann::json::parse(read_file(report()));
    } catch (const nlohmann::json::exception&) {
      return {};
    }
  }

  static void place_runtime(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(VELMORA_TEST_NODE, at);
  }

  ScratchDir m_scratch;
  // Nothing of the development tree lies in the scratch folder unless a test puts it there.
  CurrentDirScope m_cwd;
  EnvScope m_report{"VELMORA_TEST_REPORT", (m_scratch.path() / "report.json").string()};
  BackendProcessSlot m_slot;
  std::vector<pid_t> m_launched;
};

TEST_F(Supervisor, LaunchesWithItsEnvironmentInTheScriptFolderAndStopsOnce) {
  ASSERT_FALSE(port_3780_answers()) << "something else listens on 127.0.0.1:3780";
  const fs::path folder = resource_dir() / "standalone";
  write_file(folder / "server.js", read_file(VELMORA_TEST_FIXTURES "/report_server.js"));
  place_runtime(folder / "node");
  EnvScope port("PORT", "9999");
  EnvScope host("HOSTNAME", "example.invalid");
  EnvScope mode("NODE_ENV", "development");
  EnvScope desktop("IS_DESKTOP", "0");

  ensure_backend_running(resource_dir());

  const pid_t pid = last_launched_pid();
  const auto lines = captured_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].message, "Spawning background backend server: " + (folder / "node").string() +
                                  " " + (folder / "server.js").string() + " (cwd: \"" +
                                  folder.string() + "\")");
  EXPECT_EQ(lines[1].level, Level::Info);
  EXPECT_EQ(lines[1].message, kSpawnedPrefix + std::to_string(pid));
  for (const auto& line : lines) EXPECT_EQ(line.target, "app_lib");

  const auto seen = wait_for_report();
  EXPECT_EQ(seen["PORT"], "3780");
  EXPECT_EQ(seen["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(seen["NODE_ENV"], "production");
  EXPECT_EQ(seen["IS_DESKTOP"], "1");
  EXPECT_EQ(seen["cwd"], folder.string());
  EXPECT_TRUE(eventually(port_3780_answers)) << "the backend never listened";

  clear_log();
  stop_backend();
  stop_backend();
  EXPECT_EQ(messages(), std::vector<std::string>{kStoppingPrefix + std::to_string(pid) + ")..."});
  EXPECT_TRUE(eventually([pid] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([] { return !port_3780_answers(); }));
}

TEST_F(Supervisor, AnotherProgramOnThePortIsUsedAndNeverStopped) {
  Listener other(3780);
  ASSERT_TRUE(other.ok()) << "127.0.0.1:3780 is taken";
  write_file(resource_dir() / "server.js", kIdle);

  ensure_backend_running(resource_dir());
  stop_backend();

  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Info);
  EXPECT_EQ(captured_log()[0].message, "Velmora backend is already running on port 3780.");
}

TEST_F(Supervisor, NoScriptMeansAWarningAndNoLaunch) {
  place_runtime(resource_dir() / "node");
  ensure_backend_running_with(options(), m_slot);
  stop_backend_in(m_slot);
  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Warn);
  EXPECT_EQ(captured_log()[0].message,
            "Could not locate standalone server.js. Assuming external dev server.");
}

TEST_F(Supervisor, StartFailuresAreLoggedWithTheSystemText) {
  struct Case {
    const char* what;
    bool runtime_is_directory;
    std::string runtime_shown;
    std::string error;
  };
  const Case cases[] = {
      {"no runtime anywhere", false, "node",
       "Failed to spawn local backend server: No such file or directory (os error 2)"},
      {"a directory named node", true, (resource_dir() / "node").string(),
       "Failed to spawn local backend server: Permission denied (os error 13)"},
  };
  write_file(resource_dir() / "server.js", kIdle);
  fs::create_directory(m_scratch.path() / "empty-bin");
  EnvScope path("PATH", (m_scratch.path() / "empty-bin").string());

  for (const Case& c : cases) {
    if (c.runtime_is_directory)
      fs::create_directory(resource_dir() / "node");
    clear_log();
    ensure_backend_running_with(options(), m_slot);
    stop_backend_in(m_slot);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Spawning background backend server: " + c.runtime_shown +
                                            " " + (resource_dir() / "server.js").string() +
                                            " (cwd: \"" + resource_dir().string() + "\")",
                                        c.error}))
        << c.what;
    EXPECT_EQ(captured_log().back().level, Level::Error) << c.what;
  }
}

TEST_F(Supervisor, ScriptCandidatesAreTakenInOrderAndRunInTheirFolder) {
  // The current directory sits one level below a web project's root.
  const fs::path root = m_scratch.path() / "web";
  const fs::path app = root / "app";
  struct Position {
    fs::path script;        // where it lies
    std::string cwd_shown;  // the working directory as announced
  };
  const Position positions[] = {
      {resource_dir() / "standalone" / "server.js",
       "\"" + (resource_dir() / "standalone").string() + "\""},
      {resource_dir() / "server.js", "\"" + resource_dir().string() + "\""},
      {executable_dir() / "standalone" / "server.js",
       "\"" + (executable_dir() / "standalone").string() + "\""},
      {executable_dir() / "server.js", "\"" + executable_dir().string() + "\""},
      {app / ".next" / "standalone" / "server.js", R"(".next/standalone")"},
      {root / ".next" / "standalone" / "server.js", R"("../.next/standalone")"},
      {app / "server.js", R"(".")"},
  };
  fs::create_directories(app);
  CurrentDirScope in_app(app);

  // Fill the list from the back, so each round adds one better candidate.
  for (int best = 6; best >= 0; --best) {
    write_file(positions[best].script, kReportAndExit);
    fs::remove(report());
    clear_log();
    ensure_backend_running_with(options(), m_slot);
    ASSERT_FALSE(captured_log().empty());
    EXPECT_EQ(captured_log()[0].message, "Spawning background backend server: node " +
                                             positions[best].script.string() +
                                             " (cwd: " + positions[best].cwd_shown + ")")
        << "candidate " << best + 1;
    const auto seen = wait_for_report();
    EXPECT_EQ(seen["script"], positions[best].script.string()) << "candidate " << best + 1;
    EXPECT_EQ(seen["cwd"], positions[best].script.parent_path().string())
        << "candidate " << best + 1;
    stop_backend_in(m_slot);
  }
}

TEST_F(Supervisor, RuntimeCandidatesAreTakenInOrderAndADirectoryScriptCounts) {
  const fs::path positions[] = {
      resource_dir() / "standalone" / "node",
      resource_dir() / "node",
      executable_dir() / "standalone" / "node",
      executable_dir() / "node",
  };
  // A folder called server.js in the best place wins over the real file behind it.
  fs::create_directories(resource_dir() / "standalone" / "server.js");
  write_file(resource_dir() / "server.js", kReportAndExit);
  const std::string script_part = " " + (resource_dir() / "standalone" / "server.js").string() +
                                  " (cwd: \"" + (resource_dir() / "standalone").string() + "\")";

  for (int best = 4; best >= 0; --best) {
    if (best < 4)
      place_runtime(positions[best]);
    clear_log();
    ensure_backend_running_with(options(), m_slot);
    ASSERT_FALSE(captured_log().empty());
    const std::string runtime = best < 4 ? positions[best].string() : "node";
    EXPECT_EQ(captured_log()[0].message,
              "Spawning background backend server: " + runtime + script_part)
        << "candidate " << best + 1;
    EXPECT_EQ(messages().size(), 2u) << "the start itself succeeds";
    stop_backend_in(m_slot);
  }
}

TEST_F(Supervisor, ABackendThatAlreadyEndedStillGetsItsStopLine) {
  write_file(resource_dir() / "server.js", kReportAndExit);
  ensure_backend_running_with(options(), m_slot);
  const pid_t pid = last_launched_pid();
  ASSERT_TRUE(eventually([pid] { return !process_running(pid); }));

  clear_log();
  stop_backend_in(m_slot);
  stop_backend_in(m_slot);
  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Info);
  EXPECT_EQ(captured_log()[0].message, kStoppingPrefix + std::to_string(pid) + ")...");
}

void fail_while_holding(BackendProcessSlot& slot) {
  try {
    auto guard = slot.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(slot.lock().has_value()) << "the failed holder left the lock usable";
}

TEST_F(Supervisor, AnUnusableLockLeavesTheBackendUntrackedAndUnstopped) {
  write_file(resource_dir() / "server.js", kIdle);
  struct Case {
    const char* what;
    bool fail_before_launch;
  };
  for (const Case c : {Case{"marked before the store", true}, Case{"marked after it", false}}) {
    pid_t pid = -1;
    {
      BackendProcessSlot slot;
      if (c.fail_before_launch)
        fail_while_holding(slot);
      ensure_backend_running_with(options(), slot);
      pid = last_launched_pid();
      if (!c.fail_before_launch)
        fail_while_holding(slot);
      clear_log();
      stop_backend_in(slot);
      EXPECT_TRUE(captured_log().empty()) << c.what;
      EXPECT_TRUE(process_running(pid)) << c.what;
    }
    // Untracked now: only an outside kill ends it, and it is still collected.
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([pid] { return process_gone(pid); })) << c.what;
  }
}

}  // namespace
}  // namespace velmora::backend
