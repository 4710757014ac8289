// The real program's bridge as the workstation page meets it: on a backend
// of our own user the page may call the commands its grant names and no
// others; with a listener of another user on the backend's port it may call
// nothing at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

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
  // Backends here that listen on [::1]:3780 close their connections first,
  // which keeps them in TIME_WAIT on that address for a minute, or in
  // FIN_WAIT2 while the engine's network process of a program just ended
  // still holds its end (a CI run once started the next program then);
  // while any socket is there, the address cannot be held, which a program
  // started meanwhile (the next case, or the next test) rightly takes for a
  // sign of another user. Each case waits them out, whatever their state.
  void TearDown() override {
    EXPECT_TRUE(port_quiet()) << "sockets on [::1]:3780 stayed: "
                              << command_output("ss -Htan state all '( src [::1]:3780 )'");
    fs::remove_all(m_dir);
  }

  static bool port_quiet() {
    return wait_for(
               [] {
                 return command_output("ss -Htan state all '( src [::1]:3780 )'").empty() ? "quiet"
                                                                                          : "";
               },
               90s) == "quiet";
  }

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

  // Runs `program` until the window has shown the refusal page in the
  // workstation page's place, and a moment more for anything the refused
  // page might still report. Returns the program's log.
  std::string run_program_until_refused(const fs::path& program) {
    Child running({program.string()}, {{"XDG_DATA_HOME", (m_dir / "data").string()}},
                  m_dir / "program.log");
    const std::string refused = wait_for(
        [&] {
          return read_file(m_dir / "program.log").find("the refusal page takes its place") !=
                         std::string::npos
                     ? "refused"
                     : "";
        },
        40s);
    std::this_thread::sleep_for(2s);
    running.terminate();
    const std::string log = read_file(m_dir / "program.log");
    EXPECT_EQ(refused, "refused") << log;
    return log;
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

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Another user's program on the backend's port, each way it can get there
// (user nobody, uid 65534). The program withdraws the workstation grant for
// the run with one ERROR line saying what it saw, does not show that user's
// page but its own refusal page, and no command reaches that user's page.
TEST_F(WorkstationBridge, AnotherUsersProgramOnThePortGetsNoPageShownAndNoCommand) {
  if (!running_as_root())
    GTEST_SKIP() << "starting a listener as another user needs root";
  constexpr const char* kLostHold =
      "[::1]:3780 could not be held (bind: Address already in use (os error 98)) and no other "
      "Velmora of this user holds it";
  struct Server {
    std::string host;
    bool other_user;
    bool kept_connection = false;  // kept_connection_backend.js, else bridge_backend.js
  };
  struct Attack {
    std::string name;
    std::vector<Server> servers;
    bool without_script;  // the branch that assumes an external development server
    std::string seen;
  };
  const Attack attacks[] = {
      {"another user holds 127.0.0.1:3780",
       {{"127.0.0.1", true}},
       false,
       "the listener on 127.0.0.1:3780 belongs to another user (uid 65534)"},
      {"ours on 127.0.0.1, another user's on [::1]",
       {{"127.0.0.1", false}, {"::1", true}},
       false,
       kLostHold},
      {"another user's on [::1] with no server.js found", {{"::1", true}}, true, kLostHold},
      // Answers the health poll, closes its listener, keeps the connection,
      // and serves the page over it once our backend listens on 127.0.0.1.
      {"another user's [::1] listener closed, its connection kept",
       {{"::1", true, true}},
       false,
       kLostHold},
      {"the same with no server.js found", {{"::1", true, true}}, true, kLostHold},
  };
  // The program alone in a folder: no server.js beside it.
  fs::create_directories(m_dir / "bare");
  fs::copy_file(VELMORA_PROGRAM, m_dir / "bare" / "velmora");
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    std::ofstream(m_dir / "reports", std::ios::trunc).flush();
    fs::remove(m_dir / "program.log");
    std::vector<std::unique_ptr<Child>> servers;
    for (const Server& server : attack.servers) {
      const std::string log = "server" + std::to_string(servers.size()) + ".log";
      if (server.kept_connection)
        servers.push_back(start_node({VELMORA_KEPT_CONNECTION_BACKEND, (m_dir / "reports").string(),
                                      (m_dir / "study.dcm").string(), server.host},
                                     server.other_user, log));
      else
        servers.push_back(start_backend(server.host, server.other_user, log));
    }
    const std::string log = run_program_until_refused(
        attack.without_script ? m_dir / "bare" / "velmora" : fs::path(VELMORA_PROGRAM));

    EXPECT_EQ(count(log, "[ERROR]"), 1u) << log;
    EXPECT_NE(log.find("[app_lib][ERROR] Withdrawing the workstation page's commands for the "
                       "rest of this run: " +
                       attack.seen +
                       ", so another user's program may be answering at "
                       "localhost:3780. Restart Velmora once port 3780 is yours "
                       "again to get them back."),
              std::string::npos)
        << log;
    const std::string reports = read_file(m_dir / "reports");
    EXPECT_EQ(reports.find("ok:"), std::string::npos) << reports;
  }
}

// The attack on the grant's timing: another user serves the workstation page
// from [::1]:3780 (where `localhost` leads first) and plants it in the cache
// for a year (and tries a service worker, which this engine build never
// registers from there). The page is not shown; it was committed, though,
// so the clearing runs, and the next run, with only our backend, shows our
// backend's page with its commands: nothing of the planted page comes back.
TEST_F(WorkstationBridge, APageAnotherUserServedIsNotShownAndLeavesNothingBehind) {
  if (!running_as_root())
    GTEST_SKIP() << "starting a listener as another user needs root";
  auto ours = start_backend("127.0.0.1", false, "backend.log");
  {
    auto planted = start_node({VELMORA_PLANTED_BACKEND, (m_dir / "study.dcm").string(), "::1"},
                              true, "planted.log");
    const std::string log = run_program_until_refused(VELMORA_PROGRAM);
    EXPECT_NE(log.find("Not showing http://localhost:3780/desktop in window `main`"),
              std::string::npos)
        << log;
  }

  ASSERT_TRUE(port_quiet());
  std::ofstream(m_dir / "reports", std::ios::trunc).flush();
  fs::remove(m_dir / "program.log");
  const auto second = run_program_until_report();
  EXPECT_FALSE(second.contains("planted")) << second.dump();
  EXPECT_EQ(second.value("dicom", ""), "ok:[0,127,255]") << second.dump();
  const std::string log = read_file(m_dir / "program.log");
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// The clearing costs nothing on a clean start: a run that never met a
// refused page leaves no marker, and the next run finds none to act on.
TEST_F(WorkstationBridge, ACleanRunLeavesNoClearingMarker) {
  auto ours = start_backend("127.0.0.1", false, "backend.log");
  (void)run_program_until_report();
  EXPECT_FALSE(fs::exists(m_dir / "data" / "com.velmora.workstation" / "clear-backend-caches"));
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
