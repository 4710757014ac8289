/*
 * Spawns a program with an overridden environment, polls for its end, and reads shell command
 * output to find X windows. The Child methods share m_pid: it is -1 after a failed spawn or once
 * wait or terminate has reaped the process, and then wait, terminate and the destructor do
 * nothing. window_titled reruns command_output through wait_for until a title matches.
 */
#include "tests/integration/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::testing {

Child::Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
             std::optional<std::filesystem::path> output) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" is part of the match, so overriding PATH leaves an entry such as PATH_INFO=x in
    // place.
    for (const auto& [key, value] : env) replaced |= entry.starts_with(key + "=");
    if (!replaced)
      environment.push_back(entry);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);

  // These point into argv and environment, so neither may change before posix_spawn returns.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
    m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (m_pid <= 0)
    return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (m_pid <= 0)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // Once reaped, the pid may be reused by another process, so it must not be signalled again.
      m_pid = -1;
      // Exit code 3 gives 3; death by SIGTERM gives -15.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Child::terminate() {
  if (m_pid <= 0)
    return;
  ::kill(m_pid, SIGTERM);
  // Tests for a value, not for zero: 0 and -15 both mean the child has ended and been reaped.
  if (!wait(std::chrono::seconds(5))) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string window_titled(const std::string& title, std::chrono::milliseconds timeout) {
  return wait_for(
      [&title] {
        std::istringstream lines(command_output("wmctrl -l"));
        for (std::string line; std::getline(lines, line);) {
          // A line "0x03400007  0 host title" yields "0x03400007", the text before the first
          // space.
          if (line.find(title) != std::string::npos)
            return line.substr(0, line.find(' '));
        }
        return std::string();
      },
      timeout);
}

}  // namespace velmora::testing
