// The supervisor with real Node.js children (on Windows the official
// node.exe, under Wine in CI). Every test here may probe or bind
// 127.0.0.1:3780, so CTest runs them one at a time (port3780 lock).

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/supervisor.h"
#include "backend/supervisor_internal.h"
#include "platform/net.h"
#include "platform/port_reservation.h"
#include "tests/backend/support.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using namespace testing;

constexpr const char* kSpawnedPrefix = "Backend server spawned successfully with PID ";
constexpr const char* kStoppingPrefix = "Stopping background backend server (PID ";
constexpr const char* kFailedPrefix = "Failed to spawn local backend server: ";
#ifdef _WIN32
constexpr const char* kRuntimeName = "node.exe";
#else
constexpr const char* kRuntimeName = "node";
#endif

// Records which script ran where, then ends at once. The report is written
// whole and renamed, so a reader never sees half of it.
constexpr const char* kReportAndExit =
    "const fs = require('fs'), report = process.env.VELMORA_TEST_REPORT;\n"
    "fs.writeFileSync(report + '.part', JSON.stringify({script: __filename, cwd: "
    "process.cwd()}));\n"
    "fs.renameSync(report + '.part', report);\n";
constexpr const char* kIdle = "setInterval(() => {}, 1000);\n";

// The Node.js runtime the tests start: the machine's own, or on Windows the
// node.exe that the build put beside the test.
fs::path node_program() {
#ifdef _WIN32
  return beside_test(fs::path("windows-node") / "node.exe");
#else
  return VELMORA_TEST_NODE;
#endif
}

fs::path fixture(const char* name) {
  return beside_test(fs::path("fixtures") / name);
}

// The path in double quotes with backslashes and quotes escaped, as the
// launch line shows the working directory.
std::string quoted(const fs::path& path) {
  std::string text = "\"";
  for (const char c : path.string()) {
    if (c == '\\' || c == '"')
      text += '\\';
    text += c;
  }
  return text + "\"";
}

std::string spawning_line(const std::string& runtime, const fs::path& script,
                          const fs::path& folder) {
  return "Spawning background backend server: " + runtime + " " + script.string() +
         " (cwd: " + quoted(folder) + ")";
}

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
    fs::create_directories(lock_folder());
    fs::permissions(lock_folder(), fs::perms::owner_all);
    clear_log();
  }

  void TearDown() override {
    stop_backend_in(m_slot);
    stop_backend();
    for (const ProcessWatch& watch : m_watches) {
      EXPECT_TRUE(eventually([&] { return watch.gone(); })) << "left pid " << watch.pid();
    }
  }

  fs::path resource_dir() const { return m_scratch.path() / "res"; }
  fs::path executable_dir() const { return m_scratch.path() / "exe"; }
  fs::path report() const { return m_scratch.path() / "report.json"; }
  fs::path lock_folder() const { return m_scratch.path() / "private"; }

  SupervisorOptions options() const {
    SupervisorOptions result;
    result.probe_address = refused_address();
    result.resource_dir = resource_dir();
    result.executable_dir = executable_dir();
    result.lock_folder = lock_folder();
    result.search = m_search;
    return result;
  }
  std::uint16_t held_port() const {
    return platform::parse_ipv4_socket_address(refused_address())->port;
  }

  // The supervisor's two entry points, each followed by a watch on what it
  // launched, taken while the slot still holds the process.
  void ensure(BackendProcessSlot& slot) {
    ensure_backend_running_with(options(), slot);
    watch_launches();
  }
  void ensure() { ensure(m_slot); }
  void ensure_public(const fs::path& resources) {
    ensure_backend_running(resources, ScriptSearch::Development);
    watch_launches();
  }

  // The watch on the latest launch.
  const ProcessWatch& last_launched() {
    if (m_watches.empty()) {
      ADD_FAILURE() << "no launch in the log";
      m_watches.emplace_back(0);
    }
    return m_watches.back();
  }

  nlohmann::json wait_for_report() {
    const std::string text = test_env::read_once_written(report(), kPatience);
    EXPECT_FALSE(text.empty()) << "the backend never ran";
    try {
      return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      return {};
    }
  }

  static void place_runtime(const fs::path& at) {
#ifdef _WIN32
    place_copy(node_program(), at);
#else
    fs::create_directories(at.parent_path());
    fs::create_symlink(node_program(), at);
#endif
  }

  ScratchDir m_scratch;
  // Nothing of the development tree lies in the scratch folder unless a test puts it there.
  CurrentDirScope m_cwd;
  EnvScope m_report{"VELMORA_TEST_REPORT", (m_scratch.path() / "report.json").string()};
  BackendProcessSlot m_slot;
  ScriptSearch m_search = ScriptSearch::Development;

 private:
  void watch_launches() {
    for (const auto& message : messages()) {
      const auto pid = pid_after(message, kSpawnedPrefix);
      if (pid && std::none_of(m_watches.begin(), m_watches.end(),
                              [&](const ProcessWatch& watch) { return watch.pid() == *pid; })) {
        m_watches.emplace_back(*pid);
      }
    }
  }

  // A deque: references to earlier watches stay valid as launches are added.
  std::deque<ProcessWatch> m_watches;
};

#ifdef _WIN32
// Our standard handles, made non-inheritable for the life of the object (and
// given their flag back after), so a launch that left them inheritable shows.
class StandardHandlesKeptHome {
 public:
  StandardHandlesKeptHome() {
    for (const DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      const HANDLE handle = GetStdHandle(id);
      DWORD flags = 0;
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
          GetHandleInformation(handle, &flags) &&
          SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
        m_handles.push_back({handle, flags & HANDLE_FLAG_INHERIT});
      }
    }
  }
  ~StandardHandlesKeptHome() {
    for (const auto& [handle, flag] : m_handles)
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, flag);
  }
  StandardHandlesKeptHome(const StandardHandlesKeptHome&) = delete;
  StandardHandlesKeptHome& operator=(const StandardHandlesKeptHome&) = delete;

  [[nodiscard]] std::size_t count() const { return m_handles.size(); }
  [[nodiscard]] std::size_t inheritable() const {
    return static_cast<std::size_t>(
        std::count_if(m_handles.begin(), m_handles.end(), [](const auto& entry) {
          DWORD flags = 0;
          return GetHandleInformation(entry.first, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
        }));
  }

 private:
  std::vector<std::pair<HANDLE, DWORD>> m_handles;
};
#endif

TEST_F(Supervisor, LaunchesWithItsEnvironmentInTheScriptFolderAndStopsOnce) {
  ASSERT_FALSE(port_3780_answers()) << "something else listens on 127.0.0.1:3780";
  const fs::path folder = resource_dir() / "standalone";
  write_file(folder / "server.js", read_file(fixture("report_server.js")));
  place_runtime(folder / kRuntimeName);
#ifdef _WIN32
  // Names compare without case on Windows: the launch's PORT replaces this one.
  EnvScope port("Port", "9999");
  const StandardHandlesKeptHome standard_handles;
  ASSERT_GT(standard_handles.count(), 0u) << "no standard handle to watch";
#else
  EnvScope port("PORT", "9999");
#endif
  EnvScope host("HOSTNAME", "example.invalid");
  EnvScope mode("NODE_ENV", "development");
  EnvScope desktop("IS_DESKTOP", "0");

  ensure_public(resource_dir());

  const ProcessWatch& backend = last_launched();
  const auto lines = captured_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].message,
            spawning_line((folder / kRuntimeName).string(), folder / "server.js", folder));
  EXPECT_EQ(lines[1].level, Level::Info);
  EXPECT_EQ(lines[1].message, kSpawnedPrefix + std::to_string(backend.pid()));
  for (const auto& line : lines) EXPECT_EQ(line.target, "app_lib");
#ifdef _WIN32
  EXPECT_EQ(standard_handles.inheritable(), 0u) << "a standard handle was left inheritable";
#endif

  const auto seen = wait_for_report();
  EXPECT_EQ(seen["PORT"], "3780");
  EXPECT_EQ(seen["port_names"], nlohmann::json::array({"PORT"}));
  EXPECT_EQ(seen["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(seen["NODE_ENV"], "production");
  EXPECT_EQ(seen["IS_DESKTOP"], "1");
  EXPECT_EQ(seen["cwd"], folder.string());
  EXPECT_EQ(seen["script"], (folder / "server.js").string());
  EXPECT_TRUE(eventually(port_3780_answers)) << "the backend never listened";
  // Where else localhost:3780 leads is held while the backend runs.
  EXPECT_FALSE(platform::reserve_ipv6_loopback_port(3780).has_value()) << "[::1]:3780 is free";

  clear_log();
  stop_backend();
  stop_backend();
  EXPECT_EQ(messages(),
            std::vector<std::string>{kStoppingPrefix + std::to_string(backend.pid()) + ")..."});
  EXPECT_TRUE(platform::reserve_ipv6_loopback_port(3780).has_value()) << "[::1]:3780 stays held";
  EXPECT_TRUE(eventually([&] { return backend.gone(); }));
#ifdef _WIN32
  EXPECT_EQ(backend.exit_code(), 1u) << "not ended by TerminateProcess with code 1";
#endif
  EXPECT_TRUE(eventually([] { return !port_3780_answers(); }));
}

#ifdef _WIN32
// The runtime is a console program; the workstation must not flash a console
// window for it. A program of the test's own stands in for node.exe and
// reports its console: one of its own (neither ours nor none), without a window.
TEST_F(Supervisor, TheRuntimeStartsWithAHiddenConsoleOfItsOwn) {
  place_copy(spawn_probe(), resource_dir() / "standalone" / kRuntimeName);
  write_file(resource_dir() / "standalone" / "server.js", kIdle);
  const fs::path console_report = m_scratch.path() / "console.txt";
  EnvScope target("VELMORA_TEST_REPORT", console_report.string());

  ensure();
  const ProcessWatch& backend = last_launched();
  EXPECT_EQ(test_env::read_once_written(console_report, kPatience), "console=1\nwindow=no\n");
  EXPECT_TRUE(backend.running());

  stop_backend_in(m_slot);
  EXPECT_TRUE(eventually([&] { return backend.gone(); }));
  EXPECT_EQ(backend.exit_code(), 1u);
}
#endif

TEST_F(Supervisor, AnotherProgramOnThePortIsUsedAndNeverStopped) {
  Listener other(3780);
  ASSERT_TRUE(other.ok()) << "127.0.0.1:3780 is taken";
  write_file(resource_dir() / "server.js", kIdle);

  ensure_public(resource_dir());
  // A backend found running is used as ours is: its other address is held.
  EXPECT_FALSE(platform::reserve_ipv6_loopback_port(3780).has_value()) << "[::1]:3780 is free";
  stop_backend();
  EXPECT_TRUE(platform::reserve_ipv6_loopback_port(3780).has_value()) << "[::1]:3780 stays held";

  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Info);
  EXPECT_EQ(captured_log()[0].message, "Velmora backend is already running on port 3780.");
}

// Someone else on the other address, with no lock of this user's to show
// for it: the run goes on, and the hold says what was seen. It writes no
// line itself: the permission check says what that means, once.
TEST_F(Supervisor, AnAddressSomeoneElseHoldsIsReportedAndTheRunGoesOn) {
  Listener other(3780);
  ASSERT_TRUE(other.ok()) << "127.0.0.1:3780 is taken";
  auto taken = platform::reserve_ipv6_loopback_port(3780);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;

  ensure_public(resource_dir());
  const platform::HoldReport report = port_hold();
  stop_backend();

  EXPECT_EQ(messages(),
            std::vector<std::string>{"Velmora backend is already running on port 3780."});
  EXPECT_EQ(report.state, platform::HoldState::Lost);
  EXPECT_TRUE(report.seen.starts_with("[::1]:3780 could not be held (bind: ")) << report.seen;
  EXPECT_TRUE(report.seen.ends_with(") and no other Velmora of this user holds it")) << report.seen;
}

// The branch that leaves the backend to an external development server holds
// the address too: a page from there gets the grant on the same terms.
TEST_F(Supervisor, TheOtherAddressIsHeldWhenNoScriptIsFoundToo) {
  EXPECT_EQ(port_hold_in(m_slot, held_port()).state, platform::HoldState::Unsettled);
  ensure();
  EXPECT_EQ(port_hold_in(m_slot, held_port()).state, platform::HoldState::Ours);
  EXPECT_FALSE(platform::reserve_ipv6_loopback_port(held_port()).has_value()) << "not held";
  EXPECT_EQ(messages(),
            std::vector<std::string>{
                "Could not locate standalone server.js. Assuming external dev server."});
  stop_backend_in(m_slot);
  EXPECT_TRUE(platform::reserve_ipv6_loopback_port(held_port()).has_value()) << "still held";
}

// A second instance of this user finds the address held by the first, which
// says so through its lock: that is no failure and writes nothing. Once the
// first has let go, the second takes the address over at its next look.
TEST_F(Supervisor, ASecondInstanceOfThisUserSharesTheFirstsHold) {
  BackendProcessSlot first;
  ensure(first);
  ensure(m_slot);
  EXPECT_EQ(port_hold_in(first, held_port()).state, platform::HoldState::Ours);
  EXPECT_EQ(port_hold_in(m_slot, held_port()).state, platform::HoldState::OtherInstance);
  for (const auto& message : messages())
    EXPECT_EQ(message, "Could not locate standalone server.js. Assuming external dev server.");

  stop_backend_in(first);
  EXPECT_EQ(port_hold_in(m_slot, held_port()).state, platform::HoldState::Ours);
  EXPECT_FALSE(platform::reserve_ipv6_loopback_port(held_port()).has_value()) << "not taken over";
}

TEST_F(Supervisor, NoScriptMeansAWarningAndNoLaunch) {
  place_runtime(resource_dir() / kRuntimeName);
  ensure();
  stop_backend_in(m_slot);
  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Warn);
  EXPECT_EQ(captured_log()[0].message,
            "Could not locate standalone server.js. Assuming external dev server.");
}

TEST_F(Supervisor, StartFailuresAreLoggedWithTheSystemText) {
#ifdef _WIN32
  const int not_found = ERROR_FILE_NOT_FOUND;
  // Wine fails to map a folder as an image with an invalid-handle code.
  const int not_a_program = runs_under_wine() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
#else
  const int not_found = ENOENT;
  const int not_a_program = EACCES;
#endif
  struct Case {
    const char* what;
    bool runtime_is_directory;
    std::string runtime_shown;
    int code;
  };
  const Case cases[] = {
      {"no runtime anywhere", false, "node", not_found},
      {"a directory named as the runtime", true, (resource_dir() / kRuntimeName).string(),
       not_a_program},
  };
  write_file(resource_dir() / "server.js", kIdle);
  fs::create_directory(m_scratch.path() / "empty-bin");
  EnvScope path("PATH", (m_scratch.path() / "empty-bin").string());

  for (const Case& c : cases) {
    if (c.runtime_is_directory)
      fs::create_directory(resource_dir() / kRuntimeName);
    clear_log();
    ensure();
    stop_backend_in(m_slot);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  spawning_line(c.runtime_shown, resource_dir() / "server.js", resource_dir()),
                  kFailedPrefix + os_error_description(c.code)}))
        << c.what;
    EXPECT_TRUE(messages().back().ends_with(" (os error " + std::to_string(c.code) + ")"))
        << messages().back();
    EXPECT_EQ(captured_log().back().level, Level::Error) << c.what;
  }
#ifndef _WIN32
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_description(EACCES), "Permission denied (os error 13)");
#endif
}

TEST_F(Supervisor, ScriptCandidatesAreTakenInOrderAndRunInTheirFolder) {
  // The current directory sits one level below a web project's root.
  const fs::path root = m_scratch.path() / "web";
  const fs::path app = root / "app";
  struct Position {
    fs::path script;     // where it lies
    fs::path cwd_shown;  // the working directory as announced
  };
  const Position positions[] = {
      {resource_dir() / "standalone" / "server.js", resource_dir() / "standalone"},
      {resource_dir() / "server.js", resource_dir()},
      {executable_dir() / "standalone" / "server.js", executable_dir() / "standalone"},
      {executable_dir() / "server.js", executable_dir()},
      {app / ".next" / "standalone" / "server.js", fs::path(".next") / "standalone"},
      {root / ".next" / "standalone" / "server.js", fs::path("..") / ".next" / "standalone"},
      {app / "server.js", "."},
  };
  fs::create_directories(app);
  CurrentDirScope in_app(app);
  // No runtime in the installation: the bare name, found on the search path.
  place_runtime(m_scratch.path() / "bin" / kRuntimeName);
  EnvScope path("PATH", (m_scratch.path() / "bin").string());

  // Fill the list from the back, so each round adds one better candidate.
  for (int best = 6; best >= 0; --best) {
    write_file(positions[best].script, kReportAndExit);
    fs::remove(report());
    clear_log();
    ensure();
    ASSERT_FALSE(captured_log().empty());
    EXPECT_EQ(captured_log()[0].message,
              spawning_line("node", positions[best].script, positions[best].cwd_shown))
        << "candidate " << best + 1;
    const auto seen = wait_for_report();
    EXPECT_EQ(seen["script"], positions[best].script.string()) << "candidate " << best + 1;
    EXPECT_EQ(seen["cwd"], positions[best].script.parent_path().string())
        << "candidate " << best + 1;
    stop_backend_in(m_slot);
  }
}

// An installed copy started from a folder that holds a server.js (a
// download folder, a shared drive) never runs it: only its installation
// counts, and without a script there it launches nothing.
TEST_F(Supervisor, AnInstalledCopyLooksForTheScriptOnlyInItsInstallation) {
  const fs::path root = m_scratch.path() / "web";
  const fs::path app = root / "app";
  for (const fs::path& planted : {app / ".next" / "standalone" / "server.js",
                                  root / ".next" / "standalone" / "server.js", app / "server.js"}) {
    write_file(planted, kReportAndExit);
  }
  CurrentDirScope in_app(app);
  place_runtime(executable_dir() / kRuntimeName);
  m_search = ScriptSearch::Installation;

  ensure();
  ASSERT_EQ(messages(),
            std::vector<std::string>{
                "Could not locate standalone server.js. Assuming external dev server."});
  EXPECT_FALSE(fs::exists(report()));

  const fs::path installed = executable_dir() / "standalone" / "server.js";
  write_file(installed, kReportAndExit);
  clear_log();
  ensure();
  ASSERT_FALSE(captured_log().empty());
  EXPECT_EQ(captured_log()[0].message, spawning_line((executable_dir() / kRuntimeName).string(),
                                                     installed, installed.parent_path()));
  EXPECT_EQ(wait_for_report()["script"], installed.string());
}

TEST_F(Supervisor, RuntimeCandidatesAreTakenInOrderAndADirectoryScriptCounts) {
  const fs::path positions[] = {
      resource_dir() / "standalone" / kRuntimeName,
      resource_dir() / kRuntimeName,
      executable_dir() / "standalone" / kRuntimeName,
      executable_dir() / kRuntimeName,
  };
  // A folder called server.js in the best place wins over the real file behind it.
  fs::create_directories(resource_dir() / "standalone" / "server.js");
  write_file(resource_dir() / "server.js", kReportAndExit);
  // Without a runtime in the installation, the bare name must be found on the search path.
  place_runtime(m_scratch.path() / "bin" / kRuntimeName);
  EnvScope path("PATH", (m_scratch.path() / "bin").string());

  for (int best = 4; best >= 0; --best) {
    if (best < 4)
      place_runtime(positions[best]);
    clear_log();
    ensure();
    ASSERT_FALSE(captured_log().empty());
    const std::string runtime = best < 4 ? positions[best].string() : "node";
    EXPECT_EQ(captured_log()[0].message,
              spawning_line(runtime, resource_dir() / "standalone" / "server.js",
                            resource_dir() / "standalone"))
        << "candidate " << best + 1;
    EXPECT_EQ(messages().size(), 2u) << "the start itself succeeds";
    stop_backend_in(m_slot);
  }
}

TEST_F(Supervisor, ABackendThatAlreadyEndedStillGetsItsStopLine) {
  write_file(resource_dir() / "server.js", kReportAndExit);
  place_runtime(resource_dir() / kRuntimeName);
  ensure();
  const ProcessWatch& backend = last_launched();
  ASSERT_TRUE(eventually([&] { return !backend.running(); }));

  clear_log();
  stop_backend_in(m_slot);
  stop_backend_in(m_slot);
  ASSERT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log()[0].level, Level::Info);
  EXPECT_EQ(captured_log()[0].message, kStoppingPrefix + std::to_string(backend.pid()) + ")...");
#ifdef _WIN32
  EXPECT_EQ(backend.exit_code(), 0u) << "the late stop changed how it ended";
#endif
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
  place_runtime(resource_dir() / kRuntimeName);
  struct Case {
    const char* what;
    bool fail_before_launch;
  };
  for (const Case c : {Case{"marked before the store", true}, Case{"marked after it", false}}) {
    const ProcessWatch* backend = nullptr;
    {
      BackendProcessSlot slot;
      if (c.fail_before_launch)
        fail_while_holding(slot);
      ensure(slot);
      backend = &last_launched();
      if (!c.fail_before_launch)
        fail_while_holding(slot);
      clear_log();
      stop_backend_in(slot);
      EXPECT_TRUE(captured_log().empty()) << c.what;
      EXPECT_TRUE(backend->running()) << c.what;
    }
    // Untracked now: only an outside kill ends it, and it is still collected.
    backend->kill();
    EXPECT_TRUE(eventually([&] { return backend->gone(); })) << c.what;
  }
}

}  // namespace
}  // namespace velmora::backend
