#pragma once

// Test-side process helpers: start a program with extra environment and its
// output in files, wait with a deadline, and run X tools for their output.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

class Child {
 public:
  // Starts `argv[0]` with `env` added to this process's environment; stdout
  // and stderr go to `output` (appended) when given, else are inherited.
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
        std::optional<std::filesystem::path> output = std::nullopt);
  // Kills and reaps the child if it is still running: no test leaves one behind.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return m_pid > 0; }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  // The exit code, or nullopt if it did not end in time (or died of a signal: -signal).
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();

 private:
  pid_t m_pid = -1;
};

// Runs a shell command line and returns its standard output.
[[nodiscard]] std::string command_output(const std::string& command);

// The X id of the first window (as the window manager lists them) whose
// title holds `title`, once there is one; "" if none comes within `timeout`.
[[nodiscard]] std::string window_titled(const std::string& title,
                                        std::chrono::milliseconds timeout);

// Polls `probe` every 100 ms until it returns a non-empty string or `timeout` passes.
template <class Probe>
[[nodiscard]] std::string wait_for(Probe probe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string value = probe();
    if (!value.empty() || std::chrono::steady_clock::now() > deadline)
      return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velmora::testing
