// The whole update path and the page's exit and restart, in the program
// itself: a build of it whose updater asks the loopback release service of
// release_service.h and trusts the key pair the build made. The program
// launches update_flow_backend.js as its backend; that workstation page runs
// the scenario it is given and reports each step.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/child.h"
#include "tests/integration/release_service.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The program's own arguments, handed on to the installer and to a restart.
const std::vector<std::string> kArguments = {"--open", "two words"};

bool backend_answers() {
  httplib::Client client("127.0.0.1", 3780);
  client.set_connection_timeout(1s);
  auto res = client.Get("/api/health");
  return res && res->status == 200;
}

bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("velmora-flow-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "tmp");
    fs::create_directories(m_dir / "scratch");
    ASSERT_FALSE(backend_answers()) << "something already listens on port 3780";
    m_releases = std::make_unique<ReleaseService>(VELMORA_RELEASE_PORT, VELMORA_UPDATE_KEY_DIR,
                                                  m_dir / "scratch");
    ASSERT_TRUE(m_releases->listening());
  }

  void TearDown() override {
    end_leftovers();
    fs::remove_all(m_dir);
  }

  // Backends the program left running, and a restarted instance, are not
  // our children: end them so the next run finds the port free.
  void end_leftovers() {
    m_program.reset();
    for (int pid : m_strays) {
      if (alive(pid))
        ::kill(pid, SIGTERM);
    }
    m_strays.clear();
    for (const json& up : lines_with("backend", "up")) {
      if (const int pid = up["pid"].get<int>(); alive(pid))
        ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(wait_for([] { return backend_answers() ? "" : "free"; }, 10s), "free");
    fs::remove(report_file());
  }

  void start_program(const json& scenario) {
    std::vector<std::string> argv = {VELMORA_UPDATE_PROGRAM};
    argv.insert(argv.end(), kArguments.begin(), kArguments.end());
    m_program = std::make_unique<Child>(argv,
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"XDG_DATA_HOME", (m_dir / "data").string()},
                                            {"TMPDIR", (m_dir / "tmp").string()},
                                            {"VELMORA_FLOW_REPORT", report_file().string()},
                                            {"VELMORA_FLOW_SCENARIO", scenario.dump()}},
                                        m_dir / "program.log");
  }

  fs::path report_file() const { return m_dir / "report"; }
  std::string program_log() const { return logging::testing::read_file(m_dir / "program.log"); }

  std::vector<json> lines() const {
    std::vector<json> out;
    std::istringstream in(logging::testing::read_file(report_file()));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> lines_with(const std::string& key, const std::string& value) const {
    std::vector<json> out;
    for (json& line : lines()) {
      if (line.value(key, "") == value)
        out.push_back(std::move(line));
    }
    return out;
  }
  // The `index`th line whose `key` is `value`, once it has come; null if it does not.
  json wait_line(const std::string& key, const std::string& value, std::size_t index = 0,
                 std::chrono::milliseconds timeout = 40s) const {
    json found;
    (void)wait_for(
        [&] {
          const auto matching = lines_with(key, value);
          if (matching.size() > index)
            found = matching[index];
          return found.is_null() ? "" : "found";
        },
        timeout);
    return found;
  }
  json step(const std::string& name, std::size_t index = 0) const {
    return wait_line("step", name, index);
  }

  // A ZIP holding a "setup.exe" script that writes the arguments it was
  // started with, each in brackets, to `record`.
  std::string recording_installer(const std::string& name, const fs::path& record) const {
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                               record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                               record.string() + "'\n";
    return zip_package(m_dir / "scratch", {{name, script}});
  }

  // The update folders the installation made in the program's TMPDIR, with
  // the names of what each holds.
  std::vector<std::string> update_folder_contents() const {
    std::vector<std::string> out;
    for (const auto& folder : fs::directory_iterator(m_dir / "tmp")) {
      if (!folder.path().filename().string().starts_with("Velmora-1.0.1-updater-"))
        continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
      }
      out.push_back("|");
    }
    return out;
  }

  fs::path m_dir;
  std::unique_ptr<ReleaseService> m_releases;
  std::unique_ptr<Child> m_program;
  std::vector<int> m_strays;  // processes of ours that are not our children
};

// The check's record and the download's events as the page received them.
void expect_checked_and_downloaded(const json& check, const json& download,
                                   std::size_t package_size) {
  ASSERT_TRUE(check.contains("ok")) << check;
  EXPECT_EQ(check["ok"].value("version", ""), "1.0.1") << check;
  EXPECT_EQ(check["ok"].value("currentVersion", ""), "1.0.0") << check;
  ASSERT_TRUE(download.contains("ok")) << download;
  const json& events = download["events"];
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front(), json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                        std::to_string(package_size) + "}}"));
  EXPECT_EQ(events.back(), json::parse(R"({"event":"Finished"})"));
  const std::size_t received = std::accumulate(
      events.begin() + 1, events.end() - 1, std::size_t{0}, [](std::size_t sum, const json& e) {
        EXPECT_EQ(e.value("event", ""), "Progress") << e;
        return sum + e["data"].value("chunkLength", std::size_t{0});
      });
  EXPECT_EQ(received, package_size);
}

TEST_F(UpdateFlow, InstallStartsTheInstallerAndEndsTheProgramLeavingItsBackendRunning) {
  struct Case {
    std::string name;
    json install_args;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"restart after install (the default)", json::object(),
       "[/P][/UPDATE][/R][/ARGS][--open][two words]"},
      {"no restart", {{"restartAfterInstall", false}}, "[/P][/UPDATE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = m_dir / ("installer-args-" + std::to_string(&c - cases.data()));
    const std::string package = recording_installer("setup.exe", record);
    ASSERT_TRUE(m_releases->offer("1.0.1", package));
    start_program({{"update", {{"install", c.install_args}}}});

    EXPECT_EQ(m_program->wait(60s), 0) << program_log();
    EXPECT_EQ(wait_for([&] { return logging::testing::read_file(record); }, 10s), c.recorded);
    expect_checked_and_downloaded(step("check"), step("download"), package.size());
    // The process ended inside the command: no reply reached the page, no
    // exit request stopped the backend.
    EXPECT_TRUE(lines_with("step", "install").empty());
    EXPECT_TRUE(backend_answers()) << program_log();
    EXPECT_TRUE(lines_with("backend", "stopped").empty());

    end_leftovers();
  }
}

// Whether the program shows a window: after a failed start the clean-up has
// hidden them, and they must come back.
bool shows_a_window(int pid) {
  return !command_output("xdotool search --onlyvisible --pid " + std::to_string(pid)).empty();
}

TEST_F(UpdateFlow, AFailedInstallationLeavesTheProgramRunningWithItsWindow) {
  struct Case {
    std::string name;
    std::string entry;
    std::string script_head;  // the installer script's first line
    std::string first_error;
    // The clean-up released every handle before the failed start; a package
    // refused before it keeps them.
    bool handles_released;
    std::vector<std::string> left_in_update_folder;
  };
  const std::vector<Case> cases = {
      {"only an upper-case SETUP.EXE",
       "SETUP.EXE",
       "#!/bin/sh",
       "binary for the current target not found in the archive",
       false,
       {"SETUP.EXE", "|", "SETUP.EXE", "|"}},
      {"an installer that cannot be started",
       "setup.exe",
       "no interpreter line",
       "Exec format error (os error 8)",
       true,
       {"|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package =
        zip_package(m_dir / "scratch", {{c.entry, c.script_head + "\nexit 0\n"}});
    ASSERT_TRUE(m_releases->offer("1.0.1", package));
    fs::remove_all(m_dir / "tmp");
    fs::create_directories(m_dir / "tmp");
    start_program({{"update", {{"installs", 2}}}});

    const json up = wait_line("backend", "up");
    const json check = step("check");
    ASSERT_TRUE(check.contains("ok")) << check << program_log();
    const std::string second_error =
        c.handles_released
            ? "The resource id " + std::to_string(check["ok"].value("rid", 0)) + " is invalid."
            : c.first_error;
    EXPECT_EQ(step("install", 0).value("err", ""), c.first_error) << program_log();
    EXPECT_EQ(step("install", 1).value("err", ""), second_error) << program_log();
    EXPECT_EQ(update_folder_contents(), c.left_in_update_folder);
    const int program = up["launcher"].value("pid", 0);
    EXPECT_EQ(wait_for([&] { return shows_a_window(program) ? "shown" : ""; }, 10s), "shown");
    EXPECT_FALSE(m_program->wait(0ms).has_value()) << "the program ended";
    end_leftovers();
  }
}

// The program stops the backend it launched with SIGKILL: the backend
// cannot say so itself, so the test looks at its process.
bool running(int pid) {
  const std::string stat = logging::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(") ");
  return end != std::string::npos && stat.substr(end + 2, 1) != "Z";
}

std::string stopping_line(const json& backend) {
  return "Stopping background backend server (PID " + std::to_string(backend.value("pid", 0)) + ")";
}

TEST_F(UpdateFlow, ExitEndsTheProgramWithTheCodeAfterStoppingItsBackend) {
  struct Case {
    int code;
    int status;  // POSIX keeps the low 8 bits
  };
  for (const Case& c : {Case{3, 3}, Case{-1, 255}}) {
    SCOPED_TRACE(c.code);
    start_program({{"exit", c.code}});
    const json up = wait_line("backend", "up");
    ASSERT_FALSE(up.is_null()) << program_log();
    EXPECT_EQ(m_program->wait(60s), c.status) << program_log();
    EXPECT_NE(program_log().find(stopping_line(up)), std::string::npos) << program_log();
    EXPECT_FALSE(running(up.value("pid", 0)));
    EXPECT_FALSE(backend_answers());
    end_leftovers();
  }
}

// An exit asked for while an update request hangs on a stalled release
// service: the request is cancelled, the program ends within a few seconds
// with the requested code after stopping its backend, and no installer runs.
TEST_F(UpdateFlow, ExitWhileAnUpdateRequestStallsEndsWithTheCodeAtOnce) {
  struct Case {
    const char* command;
    ReleaseService::Stall stall;
  };
  const Case cases[] = {
      {"check", ReleaseService::Stall::Manifest},
      {"download", ReleaseService::Stall::Package},
      {"download_and_install", ReleaseService::Stall::Package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path record = m_dir / (std::string("installer-args-") + c.command);
    // An installer that would leave the record behind, were it ever started.
    const std::string package = zip_package(
        m_dir / "scratch", {{"setup.exe", "#!/bin/sh\ntouch '" + record.string() + "'\n"}});
    ASSERT_TRUE(m_releases->offer("1.0.1", package));
    m_releases->stall(c.stall);
    start_program({{"stalled", {{"command", c.command}, {"code", 3}}}});

    const json up = wait_line("backend", "up");
    ASSERT_FALSE(up.is_null()) << program_log();
    const json exit = step("exit");
    ASSERT_FALSE(exit.is_null()) << program_log();
    if (std::string_view(c.command) != "check") {
      // Hanging half-way: started, never finished.
      ASSERT_FALSE(exit["events"].empty()) << exit;
      EXPECT_EQ(exit["events"].front().value("event", ""), "Started") << exit;
      for (const json& event : exit["events"])
        EXPECT_NE(event.value("event", ""), "Finished") << exit;
    }
    EXPECT_EQ(m_program->wait(8s), 3) << program_log();
    EXPECT_NE(program_log().find(stopping_line(up)), std::string::npos) << program_log();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(record)) << "an installer ran";
    end_leftovers();
    // A service of its own per case: the stalled answers end with it.
    m_releases.reset();
    m_releases = std::make_unique<ReleaseService>(VELMORA_RELEASE_PORT, VELMORA_UPDATE_KEY_DIR,
                                                  m_dir / "scratch");
    ASSERT_TRUE(m_releases->listening());
  }
}

TEST_F(UpdateFlow, RestartStartsANewInstanceWithTheSameArgumentsAndANewBackend) {
  start_program({{"restart", true}});
  const json first = wait_line("backend", "up", 0);
  ASSERT_FALSE(first.is_null()) << program_log();
  EXPECT_EQ(m_program->wait(60s), 0) << program_log();
  const json second = wait_line("backend", "up", 1);
  ASSERT_FALSE(second.is_null()) << program_log();
  m_strays.push_back(second["launcher"].value("pid", 0));

  // The old instance stopped its backend; the new one found the port free
  // and launched its own.
  EXPECT_NE(program_log().find(stopping_line(first)), std::string::npos) << program_log();
  EXPECT_FALSE(running(first.value("pid", 0)));
  EXPECT_TRUE(running(second.value("pid", 0)));
  EXPECT_NE(second["launcher"].value("pid", 0), first["launcher"].value("pid", 0));
  EXPECT_EQ(second["launcher"]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{VELMORA_UPDATE_PROGRAM, "--open", "two words"}));
  EXPECT_EQ(first["launcher"]["argv"], second["launcher"]["argv"]);

  // The new instance's page runs to its end and asks for no restart of its own.
  const std::string order = wait_for(
      [&] {
        std::string text;
        for (const json& line : lines())
          text += line.value("backend", "") + line.value("step", "") + " ";
        return text.ends_with("done ") && text.find("up", text.find("up") + 1) != std::string::npos
                   ? text
                   : "";
      },
      40s);
  EXPECT_EQ(order.substr(order.rfind("up")), "up done ");
  EXPECT_EQ(lines_with("step", "restart").size(), 1u) << order;
}

}  // namespace
}  // namespace velmora::testing
