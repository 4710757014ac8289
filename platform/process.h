#pragma once

// Child processes: start one, read its id, force it to end, and let go of it.
//
// A ChildProcess owns the operating system's handles on one started process
// (Windows: the process and main-thread handles; Linux: a pidfd). Releasing
// or destroying it closes those handles WITHOUT waiting for the process: the
// process keeps running on its own. Any thread may use these functions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace velmora::platform {

// Windows' CREATE_NO_WINDOW: a console program gets no console window.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;  // honoured on Windows only

struct SpawnOptions {
  // A bare name (no directory part) is looked up in the search path only; a
  // relative path with a directory part is taken against the caller's current
  // directory, not against `working_dir`.
  std::filesystem::path program;
  std::vector<std::string> args;  // not including argv[0]
  std::optional<std::filesystem::path> working_dir;
  // The child inherits the caller's environment with these set or overridden.
  std::vector<std::pair<std::string, std::string>> env_add;
  std::uint32_t creation_flags = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;  // owns nothing
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  [[nodiscard]] bool owns_process() const { return m_pid != 0; }
  [[nodiscard]] std::uint32_t pid() const { return m_pid; }

  // Forced termination, not awaited. Windows ends the process with
  // `exit_code`; POSIX has no exit code for a forced kill (the process dies of
  // SIGKILL), so the value is unused there. Safe after the process has ended
  // and its id been reused: the handle names only this process.
  [[nodiscard]] Result<void> terminate(std::uint32_t exit_code);

  // Closes the handles without waiting; afterwards this object owns nothing.
  // On POSIX the ended process is still collected (no zombie remains).
  void release() noexcept;

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions& options);
  ChildProcess(std::uint32_t pid, std::intptr_t process, std::intptr_t thread)
      : m_pid(pid), m_process(process), m_thread(thread) {}

  std::uint32_t m_pid = 0;
  // Native handles as integers so this header needs no OS header: POSIX keeps
  // the pidfd in m_process (-1 when the kernel has none); Windows keeps HANDLEs.
  std::intptr_t m_process = -1;
  std::intptr_t m_thread = -1;
};

// Starts `options.program` with `options.args`; standard input, output and
// error are inherited. Returns once the process exists; a failure to start it
// (not found, access denied, bad working directory) carries the OS error.
[[nodiscard]] Result<ChildProcess> spawn(const SpawnOptions& options);

}  // namespace velmora::platform
