#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <string_view>
#include <thread>

extern char** environ;

namespace velmora::platform {
namespace {

// Collects released children once they end, so none stays a zombie.
//
// Releasing must not wait, yet the process that started a child is the only
// one that can reap it. SIGCHLD handling is out: the web engine's toolkit
// watches its own children and a process-wide handler or SA_NOCLDWAIT would
// break it. So one thread waits, through epoll, on the pidfds of released
// children and reaps exactly those (waitid P_PIDFD), never any other child.
// The reaper is created on first use and deliberately never destroyed: a
// child released during static destruction must still find it, and the
// thread touches nothing but its own epoll set.
class Reaper {
 public:
  static Reaper* instance() {
    static Reaper* reaper = create();
    return reaper;
  }

  // Takes ownership of `pidfd`; returns false (fd still the caller's) when the
  // reaper cannot watch it.
  bool adopt(int pidfd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = pidfd;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, pidfd, &event) == 0;
  }

 private:
  explicit Reaper(int epoll) : m_epoll(epoll) {}

  static Reaper* create() {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
      return nullptr;
    auto* reaper = new Reaper(epoll);
    try {
      reaper->m_thread = std::jthread([reaper] { reaper->run(); });
    } catch (...) {
      close(epoll);
      delete reaper;
      return nullptr;
    }
    return reaper;
  }

  void run() {
    epoll_event events[8];
    for (;;) {
      const int count = epoll_wait(m_epoll, events, 8, -1);
      if (count < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      for (int i = 0; i < count; ++i) {
        const int pidfd = events[i].data.fd;
        siginfo_t info{};
        // ECHILD means someone else reaped it (or SIGCHLD is ignored); either way it is gone.
        while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, pidfd, nullptr);
        close(pidfd);
      }
    }
  }

  int m_epoll;
  std::jthread m_thread;
};

// Environment strings "NAME=value": inherited, minus the overridden names,
// plus the additions.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [added_name, value] : additions) overridden |= added_name == name;
    if (!overridden)
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointer_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnAttributes {
 public:
  SpawnAttributes() { m_error = posix_spawnattr_init(&m_attr); }
  ~SpawnAttributes() {
    if (m_error == 0)
      posix_spawnattr_destroy(&m_attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int error() const { return m_error; }
  posix_spawnattr_t* get() { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
  int m_error;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
  ~SpawnFileActions() {
    if (m_error == 0)
      posix_spawn_file_actions_destroy(&m_actions);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int error() const { return m_error; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
  int m_error;
};

// A child should not inherit the caller's blocked signals, nor SIGPIPE being
// ignored (exec keeps ignored dispositions).
int reset_signals(posix_spawnattr_t* attr) {
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (const int error = posix_spawnattr_setsigmask(attr, &empty); error != 0)
    return error;
  if (const int error = posix_spawnattr_setsigdefault(attr, &defaults); error != 0)
    return error;
  return posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Result<void> ChildProcess::terminate(std::uint32_t /*exit_code*/) {
  if (m_pid == 0)
    return fail(Error::from_call("terminate", ESRCH));
  // Through the pidfd: if the process already ended and was collected, the
  // signal fails with ESRCH instead of reaching whatever reused the id.
  if (m_process >= 0) {
    if (pidfd_send_signal(static_cast<int>(m_process), SIGKILL, nullptr, 0) != 0)
      return fail(Error::from_call("pidfd_send_signal", errno));
    return {};
  }
  // Without a pidfd the id is still safe: an unreaped child keeps its id.
  if (kill(static_cast<pid_t>(m_pid), SIGKILL) != 0)
    return fail(Error::from_call("kill", errno));
  return {};
}

void ChildProcess::release() noexcept {
  if (m_pid == 0)
    return;
  const int pidfd = static_cast<int>(std::exchange(m_process, -1));
  const auto pid = static_cast<pid_t>(std::exchange(m_pid, 0));
  if (pidfd < 0) {
    // Without a pidfd only a blocking wait could collect it later: take it if it has ended.
    waitpid(pid, nullptr, WNOHANG);
    return;
  }
  siginfo_t info{};
  const int waited = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  // Collected now, or already collected elsewhere (ECHILD): nothing left to wait for.
  if ((waited == 0 && info.si_pid != 0) || (waited < 0 && errno == ECHILD)) {
    close(pidfd);
    return;
  }
  Reaper* reaper = Reaper::instance();
  if (reaper == nullptr || !reaper->adopt(pidfd))
    close(pidfd);
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  std::filesystem::path program = options.program;
  // posix_spawn changes directory before exec, so a relative program path
  // would be looked up from the new working directory.
  if (options.working_dir && program.is_relative() && program.has_parent_path()) {
    std::error_code ignored;
    program = std::filesystem::absolute(program, ignored);
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program.string());
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options.env_add);
  std::vector<char*> argv = pointer_array(argv_strings);
  std::vector<char*> envp = pointer_array(env_strings);

  SpawnAttributes attributes;
  if (attributes.error() != 0)
    return fail(Error::from_call("posix_spawnattr_init", attributes.error()));
  if (const int error = reset_signals(attributes.get()); error != 0) {
    return fail(Error::from_call("posix_spawnattr", error));
  }
  SpawnFileActions actions;
  if (actions.error() != 0) {
    return fail(Error::from_call("posix_spawn_file_actions_init", actions.error()));
  }
  // Only the standard streams pass to the child, whatever this process left
  // open without close-on-exec.
  if (const int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); error != 0) {
    return fail(Error::from_call("posix_spawn_file_actions_addclosefrom_np", error));
  }
  if (options.working_dir) {
    const std::string dir = options.working_dir->string();
    if (const int error = posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());
        error != 0) {
      return fail(Error::from_call("posix_spawn_file_actions_addchdir_np", error));
    }
  }

  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without a slash, as wanted.
  const int error = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                 argv.data(), envp.data());
  if (error != 0)
    return fail(Error::from_os(error));

  // Our own unreaped child cannot have its id reused, so this pidfd names it.
  const int pidfd = pidfd_open(pid, 0);
  return ChildProcess(static_cast<std::uint32_t>(pid), pidfd, -1);
}

}  // namespace velmora::platform
