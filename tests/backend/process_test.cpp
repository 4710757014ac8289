// Process, path and probe services, with real child processes: a program of
// the test's own (spawn_probe.cpp) on every system.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/backend/support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using backend::testing::CurrentDirScope;
using backend::testing::EnvScope;
using backend::testing::eventually;
using backend::testing::place_copy;
using backend::testing::ProcessWatch;
using backend::testing::read_file;
using backend::testing::ScratchDir;
using backend::testing::spawn_probe;
using backend::testing::write_file;

SpawnOptions command(fs::path program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

SpawnOptions sleeper(int milliseconds) {
  return command(spawn_probe(), {"sleep", std::to_string(milliseconds)});
}

std::map<std::string, std::string> report_lines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return values;
}

// A file held open under a number that the next child would inherit, were
// every inheritable handle (every descriptor without close-on-exec) passed on.
class StrayFile {
 public:
  explicit StrayFile(const fs::path& path) {
    write_file(path, "stray");
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    m_handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr);
#else
    const int fd = open(path.c_str(), O_RDONLY);
    m_fd = dup2(fd, 42);
    close(fd);
#endif
  }
  ~StrayFile() {
#ifdef _WIN32
    CloseHandle(m_handle);
#else
    close(m_fd);
#endif
  }
  StrayFile(const StrayFile&) = delete;
  StrayFile& operator=(const StrayFile&) = delete;

  [[nodiscard]] bool ok() const {
#ifdef _WIN32
    return m_handle != INVALID_HANDLE_VALUE;
#else
    return m_fd == 42;
#endif
  }
  [[nodiscard]] std::string number() const {
#ifdef _WIN32
    return std::to_string(reinterpret_cast<std::intptr_t>(m_handle));
#else
    return std::to_string(m_fd);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
  int m_fd = -1;
#endif
};

TEST(Spawn, StartFailuresCarryTheOperatingSystemError) {
  ScratchDir scratch;
  fs::create_directory(scratch.path() / "empty-bin");
  fs::create_directory(scratch.path() / "a-directory");
  // With only an empty folder on the search path, a bare name cannot be found.
  EnvScope path("PATH", (scratch.path() / "empty-bin").string());

#ifdef _WIN32
  const int not_found = ERROR_FILE_NOT_FOUND;
  // Wine fails to map a folder as an image with an invalid-handle code.
  const int not_a_program =
      backend::testing::runs_under_wine() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
  const int no_folder = ERROR_DIRECTORY;
#else
  const int not_found = ENOENT;
  const int not_a_program = EACCES;
  const int no_folder = ENOENT;
#endif
  struct Case {
    const char* what;
    SpawnOptions options;
    int code;
  };
  Case cases[] = {
      {"missing program", command(scratch.path() / "no-such-program"), not_found},
      {"bare name not on the search path", command("velmora-no-such-tool"), not_found},
      {"a directory as the program", command(scratch.path() / "a-directory"), not_a_program},
      {"missing working directory", sleeper(0), no_folder},
  };
  cases[3].options.working_dir = scratch.path() / "gone";

  for (const Case& c : cases) {
    const auto child = spawn(c.options);
    ASSERT_FALSE(child.has_value()) << c.what;
    EXPECT_EQ(child.error().os_code, c.code) << c.what;
    EXPECT_EQ(child.error().message, os_error_description(c.code)) << c.what;
    EXPECT_TRUE(child.error().message.ends_with(" (os error " + std::to_string(c.code) + ")"))
        << child.error().message;
  }
#ifndef _WIN32
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_description(EACCES), "Permission denied (os error 13)");
#endif
}

TEST(Spawn, ChildSeesInheritedEnvironmentWithOverridesInItsWorkingDirectory) {
  ScratchDir scratch;
  const fs::path report = scratch.path() / "report.txt";
  place_copy(spawn_probe(), scratch.path() / "tools" / spawn_probe().filename());
  fs::create_directory(scratch.path() / "work");
  EnvScope port("PORT", "9999");
  EnvScope keep("VELMORA_KEEP", "kept");
  // A relative program path means "from here", even though the child starts elsewhere.
  CurrentDirScope here(scratch.path());
  // An inheritable handle (a descriptor without close-on-exec) must not reach the child.
  const StrayFile stray(scratch.path() / "stray.txt");
  ASSERT_TRUE(stray.ok());

  SpawnOptions options =
      command(fs::path("tools") / spawn_probe().filename(),
              {"report", report.string(), stray.number(), (scratch.path() / "stray.txt").string(),
               "first arg \"quoted\" \\", "PORT", "VELMORA_KEEP", "VELMORA_NEW"});
  options.working_dir = scratch.path() / "work";
  options.env_add = {{"PORT", "1"}, {"VELMORA_NEW", "new"}};
  options.creation_flags = kCreateNoWindow;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const ProcessWatch watch(child->pid());
  child->release();

  ASSERT_TRUE(eventually([&] { return watch.gone(); })) << "left a zombie";
  const auto seen = report_lines(read_file(report));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"arg", "first arg \"quoted\" \\"},
                      {"cwd", (scratch.path() / "work").string()},
                      {"leak", "closed"},
                      {"PORT", "1"},
                      {"VELMORA_KEEP", "kept"},
                      {"VELMORA_NEW", "new"},
                  }));
}

#ifdef _WIN32
// CREATE_NO_WINDOW gives a console program a console of its own that has no
// window: neither ours (shared, or none at all when we have none) nor a visible one.
TEST(Spawn, NoWindowGivesTheChildAHiddenConsoleOfItsOwn) {
  ScratchDir scratch;
  const fs::path report = scratch.path() / "console.txt";
  EnvScope target("VELMORA_TEST_REPORT", report.string());
  SpawnOptions options = command(spawn_probe(), {"server.js"});
  options.creation_flags = kCreateNoWindow;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(report_lines(test_env::read_once_written(report, backend::testing::kPatience)),
            (std::map<std::string, std::string>{{"console", "1"}, {"window", "no"}}));
  EXPECT_TRUE(child->terminate(1).has_value());
}
#endif

TEST(ChildProcess, TerminateAndReleaseLeaveNothingBehind) {
  auto sleeping = spawn(sleeper(60000));
  ASSERT_TRUE(sleeping.has_value()) << sleeping.error().message;
  const ProcessWatch sleeping_watch(sleeping->pid());
  EXPECT_TRUE(sleeping_watch.running());
  EXPECT_TRUE(sleeping->terminate(1).has_value());
  sleeping->release();
  EXPECT_FALSE(sleeping->owns_process());
  EXPECT_TRUE(eventually([&] { return sleeping_watch.gone(); }));
#ifdef _WIN32
  EXPECT_EQ(sleeping_watch.exit_code(), 1u);
#endif

  // Released while running: it ends later on its own and is still collected.
  auto short_lived = spawn(sleeper(1500));
  ASSERT_TRUE(short_lived.has_value());
  const ProcessWatch short_watch(short_lived->pid());
  short_lived->release();
  EXPECT_TRUE(short_watch.running());
  EXPECT_TRUE(eventually([&] { return short_watch.gone(); }));
#ifdef _WIN32
  EXPECT_EQ(short_watch.exit_code(), 0u);
#endif

  // Ended before anyone asked: terminate may fail, release still collects it.
  auto ended = spawn(sleeper(0));
  ASSERT_TRUE(ended.has_value());
  const ProcessWatch ended_watch(ended->pid());
  ASSERT_TRUE(eventually([&] { return !ended_watch.running(); }));
  (void)ended->terminate(1);
  ended->release();
  EXPECT_TRUE(eventually([&] { return ended_watch.gone(); }));
#ifdef _WIN32
  EXPECT_EQ(ended_watch.exit_code(), 0u) << "a late terminate changed the exit code";
#endif
}

#ifndef _WIN32
// Windows keeps a process's id from reuse while any handle to it is open, so
// the stale-id case exists only where the id is the handle.
TEST(ChildProcess, TerminateNeverReachesAProcessThatReusedTheId) {
  auto first = spawn(sleeper(0));
  ASSERT_TRUE(first.has_value());
  const pid_t old_pid = static_cast<pid_t>(first->pid());
  int status = 0;
  // We are the parent: collecting it here frees its id for reuse.
  ASSERT_EQ(waitpid(old_pid, &status, 0), old_pid);

  // Steer the kernel into giving the freed id to the next process.
  std::optional<ChildProcess> reuser;
  for (int attempt = 0; attempt < 20 && !reuser; ++attempt) {
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    if (!(last_pid << old_pid - 1 << std::flush))
      break;
    last_pid.close();
    auto candidate = spawn(sleeper(60000));
    ASSERT_TRUE(candidate.has_value());
    if (static_cast<pid_t>(candidate->pid()) == old_pid) {
      reuser = std::move(*candidate);
    } else {
      (void)candidate->terminate(1);
    }
  }
  if (!reuser)
    GTEST_SKIP() << "cannot steer process ids here (needs CAP_SYS_ADMIN)";

  EXPECT_FALSE(first->terminate(1).has_value());
  first->release();
  EXPECT_TRUE(backend::testing::process_running(old_pid))
      << "the stale handle killed an unrelated process";
  EXPECT_TRUE(reuser->terminate(1).has_value());
  reuser->release();
  EXPECT_TRUE(eventually([&] { return backend::testing::process_gone(old_pid); }));
}
#endif

// A symbolic link where the system lets us make one (Windows asks for a
// privilege or developer mode).
bool make_symlink(const fs::path& target, const fs::path& link, bool to_folder) {
#ifdef _WIN32
  const DWORD flags =
      (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return false;
  // Wine 8 reports success and makes nothing: the folder must list the link.
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(link.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  static_cast<void>(to_folder);
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error;
#endif
}

TEST(Paths, ExistsFollowsLinksAndCountsDirectories) {
  ScratchDir scratch;
  write_file(scratch.path() / "file", "x");
  fs::create_directory(scratch.path() / "dir");
  std::vector<std::pair<const char*, bool>> cases = {
      {"file", true},
      {"dir", true},
      {"missing", false},
      {"file/below-a-file", false},
  };
  const bool links = make_symlink(scratch.path() / "dir", scratch.path() / "link-to-dir", true) &&
                     make_symlink(scratch.path() / "missing", scratch.path() / "dangling", false);
#ifndef _WIN32
  ASSERT_TRUE(links);
#endif
  if (links)
    cases.insert(cases.end(), {{"link-to-dir", true}, {"dangling", false}});
  for (const auto& [name, exists] : cases) {
    EXPECT_EQ(path_exists(scratch.path() / name), exists) << name;
  }
}

TEST(TcpProbe, AcceptedOnAListenerRefusedWithoutOne) {
  backend::testing::Listener listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(tcp_connect_probe(*parse_ipv4_socket_address(listener.address())).has_value());

  const auto refused =
      tcp_connect_probe(*parse_ipv4_socket_address(backend::testing::refused_address()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code, backend::testing::connection_refused_code());
}

}  // namespace
}  // namespace velmora::platform
