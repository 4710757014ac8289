// Process, path and probe services, with real child processes.

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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
using backend::testing::process_gone;
using backend::testing::process_running;
using backend::testing::read_file;
using backend::testing::ScratchDir;
using backend::testing::write_file;

SpawnOptions command(fs::path program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

TEST(Spawn, StartFailuresCarryTheOperatingSystemError) {
  ScratchDir scratch;
  fs::create_directory(scratch.path() / "empty-bin");
  fs::create_directory(scratch.path() / "a-directory");
  // With only an empty folder on the search path, a bare name cannot be found.
  EnvScope path("PATH", (scratch.path() / "empty-bin").string());

  struct Case {
    const char* what;
    SpawnOptions options;
    int code;
  };
  Case cases[] = {
      {"missing program", command(scratch.path() / "no-such-program"), ENOENT},
      {"bare name not on the search path", command("velmora-no-such-tool"), ENOENT},
      {"a directory as the program", command(scratch.path() / "a-directory"), EACCES},
      {"missing working directory", command("/bin/true"), ENOENT},
  };
  cases[3].options.working_dir = scratch.path() / "gone";

  for (const Case& c : cases) {
    const auto child = spawn(c.options);
    ASSERT_FALSE(child.has_value()) << c.what;
    EXPECT_EQ(child.error().os_code, c.code) << c.what;
    EXPECT_EQ(child.error().message, os_error_description(c.code)) << c.what;
  }
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_description(EACCES), "Permission denied (os error 13)");
}

TEST(Spawn, ChildSeesInheritedEnvironmentWithOverridesInItsWorkingDirectory) {
  ScratchDir scratch;
  const fs::path report = scratch.path() / "report.txt";
  write_file(scratch.path() / "tools" / "report.sh",
             "#!/bin/sh\nleak=closed; [ -e /proc/$$/fd/42 ] && leak=open\n"
             "printf '%s|%s|%s|%s|%s|%s' \"$1\" \"$PORT\" \"$VELMORA_KEEP\" \"$VELMORA_NEW\" "
             "\"$(pwd)\" \"$leak\" > \"$VELMORA_REPORT\"\n");
  fs::permissions(scratch.path() / "tools" / "report.sh", fs::perms::owner_all);
  fs::create_directory(scratch.path() / "work");
  EnvScope port("PORT", "9999");
  EnvScope keep("VELMORA_KEEP", "kept");
  EnvScope target("VELMORA_REPORT", report.string());
  // A relative program path means "from here", even though the child starts elsewhere.
  CurrentDirScope here(scratch.path());
  // A descriptor left open without close-on-exec must not reach the child.
  const int stray = dup2(STDIN_FILENO, 42);
  ASSERT_EQ(stray, 42);

  SpawnOptions options = command("tools/report.sh", {"first arg"});
  options.working_dir = scratch.path() / "work";
  options.env_add = {{"PORT", "1"}, {"VELMORA_NEW", "new"}};
  options.creation_flags = kCreateNoWindow;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const pid_t pid = static_cast<pid_t>(child->pid());
  child->release();
  close(stray);

  ASSERT_TRUE(eventually([&] { return fs::exists(report) && !read_file(report).empty(); }));
  EXPECT_EQ(read_file(report),
            "first arg|1|kept|new|" + (scratch.path() / "work").string() + "|closed");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "left a zombie";
}

TEST(ChildProcess, TerminateAndReleaseLeaveNothingBehind) {
  auto sleeper = spawn(command("sleep", {"60"}));
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message;
  const pid_t sleeper_pid = static_cast<pid_t>(sleeper->pid());
  EXPECT_TRUE(process_running(sleeper_pid));
  EXPECT_TRUE(sleeper->terminate(1).has_value());
  sleeper->release();
  EXPECT_FALSE(sleeper->owns_process());
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper_pid); }));

  // Released while running: it ends later on its own and is still collected.
  auto short_lived = spawn(command("sleep", {"0.3"}));
  ASSERT_TRUE(short_lived.has_value());
  const pid_t short_pid = static_cast<pid_t>(short_lived->pid());
  short_lived->release();
  EXPECT_TRUE(process_running(short_pid));
  EXPECT_TRUE(eventually([&] { return process_gone(short_pid); }));

  // Ended before anyone asked: terminate may fail, release still collects it.
  auto ended = spawn(command("true"));
  ASSERT_TRUE(ended.has_value());
  const pid_t ended_pid = static_cast<pid_t>(ended->pid());
  ASSERT_TRUE(eventually([&] { return !process_running(ended_pid); }));
  (void)ended->terminate(1);
  ended->release();
  EXPECT_TRUE(eventually([&] { return process_gone(ended_pid); }));
}

TEST(ChildProcess, TerminateNeverReachesAProcessThatReusedTheId) {
  auto first = spawn(command("true"));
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
    auto candidate = spawn(command("sleep", {"60"}));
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
  EXPECT_TRUE(process_running(old_pid)) << "the stale handle killed an unrelated process";
  EXPECT_TRUE(reuser->terminate(1).has_value());
  reuser->release();
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
}

TEST(Paths, ExistsFollowsLinksAndCountsDirectories) {
  ScratchDir scratch;
  write_file(scratch.path() / "file", "x");
  fs::create_directory(scratch.path() / "dir");
  fs::create_symlink(scratch.path() / "dir", scratch.path() / "link-to-dir");
  fs::create_symlink(scratch.path() / "missing", scratch.path() / "dangling");
  const std::pair<const char*, bool> cases[] = {
      {"file", true},     {"dir", true},       {"link-to-dir", true},
      {"missing", false}, {"dangling", false}, {"file/below-a-file", false},
  };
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
  EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
}

}  // namespace
}  // namespace velmora::platform
