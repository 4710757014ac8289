#pragma once

// Shared fixtures of the backend tests: a logger that keeps every record, a
// scratch folder, a listening socket, and waits on the process table.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"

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
  [[nodiscard]] bool ok() const { return m_fd >= 0; }
  [[nodiscard]] std::string address() const;

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// A loopback address on which nothing listens.
[[nodiscard]] std::string refused_address();

// Polls `condition` until true or the deadline; returns the last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// True when the process is gone from the process table (not even a zombie).
[[nodiscard]] bool process_gone(pid_t pid);
// True when the process exists and has not ended (a zombie does not count).
[[nodiscard]] bool process_running(pid_t pid);

// The decimal number after `prefix` in `message`, if the message starts so.
[[nodiscard]] std::optional<pid_t> pid_after(const std::string& message, const std::string& prefix);

void write_file(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace velmora::backend::testing
