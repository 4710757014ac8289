#pragma once

// Shared fixtures of the backend tests: a logger that keeps every record, a
// scratch folder, a listening socket, and watches on processes. The same
// helpers on POSIX and on Windows (under Wine in CI).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"
#include "tests/files.h"
#include "tests/wine.h"

namespace velmora::backend::testing {

struct CapturedLine {
  logging::Level level;
  std::string target;
  std::string message;
};

// Installs the capturing logger on first use (INFO and above, like the app)
// and returns what it captured since the last clear_log().
[[nodiscard]] std::vector<CapturedLine> captured_log();
void clear_log();

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Changes the current directory for the life of the object.
class CurrentDirScope {
 public:
  explicit CurrentDirScope(const std::filesystem::path& dir);
  ~CurrentDirScope();
  CurrentDirScope(const CurrentDirScope&) = delete;
  CurrentDirScope& operator=(const CurrentDirScope&) = delete;

 private:
  std::filesystem::path m_previous;
};

// Sets (or with nothing, removes) an environment variable for the life of the object.
class EnvScope {
 public:
  EnvScope(std::string name, const std::optional<std::string>& value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

// A socket listening on 127.0.0.1 (port 0: any free port).
class Listener {
 public:
  explicit Listener(unsigned short port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] bool ok() const { return m_socket != kNone; }
  [[nodiscard]] std::string address() const;

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t m_socket = kNone;  // a descriptor, or a Winsock SOCKET
  unsigned short m_port = 0;
};

// A loopback address on which nothing listens.
[[nodiscard]] std::string refused_address();

// True inside Wine, whose error codes differ from Windows' in a few places.
using velmora::test_env::runs_under_wine;

// The system's "connection refused" code, as the TCP probe reports it.
[[nodiscard]] int connection_refused_code();

// How long a process may take to show an effect: Wine starts programs slowly.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);
#else
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);
#endif

// Polls `condition` until true or the deadline; returns the last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kPatience);

// Follows one process from a moment when its id is known to be its own (while
// a launcher still holds it). On Windows it keeps a handle of its own, so the
// id cannot pass to another process meanwhile and the exit code stays
// readable; on POSIX it keeps the id (the launcher collects the process).
class ProcessWatch {
 public:
  explicit ProcessWatch(std::uint32_t pid);
  ~ProcessWatch();
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&&) = delete;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  [[nodiscard]] std::uint32_t pid() const { return m_pid; }
  // Exists and has not ended (a zombie does not count).
  [[nodiscard]] bool running() const;
  // Ended and, on POSIX, collected too: not even a zombie is left.
  [[nodiscard]] bool gone() const;
  // The exit code once ended; Windows only (POSIX reports nothing).
  [[nodiscard]] std::optional<std::uint32_t> exit_code() const;
  // Ends it from outside, as another program would.
  void kill() const;

 private:
  std::uint32_t m_pid;
  std::intptr_t m_handle = 0;  // Windows: the process handle, 0 when none
};

#ifndef _WIN32
// True when the process is gone from the process table (not even a zombie).
[[nodiscard]] bool process_gone(pid_t pid);
// True when the process exists and has not ended (a zombie does not count).
[[nodiscard]] bool process_running(pid_t pid);
#endif

// The decimal number after `prefix` in `message`, if the message starts so.
[[nodiscard]] std::optional<std::uint32_t> pid_after(const std::string& message,
                                                     const std::string& prefix);

void write_file(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// A second name for `from` at `to` (its folders made first): a hard link,
// else a copy. Programs keep their own name there, which a symbolic link to
// them would not give on Windows.
void place_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// The build puts the tests' own programs and files beside the test, since its
// paths are the build machine's and a Windows test under Wine may not see
// them as they are.
using test_env::beside_test;

// The program of the test's own beside the running test (spawn_probe.cpp).
[[nodiscard]] std::filesystem::path spawn_probe();

}  // namespace velmora::backend::testing
