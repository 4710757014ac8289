#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/termination_signals.h"

namespace velmora::platform {

static_assert(128 + SIGTERM == kTerminateExitStatus);
static_assert(128 + SIGHUP == kHangUpExitStatus);
static_assert(128 + SIGINT == kInterruptExitStatus);

namespace {

struct Watched {
  int number;
  TerminationRequest request;
};
constexpr std::array kWatched = {
    Watched{SIGTERM, {kTerminateExitStatus, "SIGTERM"}},
    Watched{SIGHUP, {kHangUpExitStatus, "SIGHUP"}},
    Watched{SIGINT, {kInterruptExitStatus, "SIGINT"}},
};

// Written by the signal handler, so a plain int set before any handler is
// installed and never changed afterwards.
int g_write_end = -1;

// The self-pipe's message that stops the watching thread; no signal is 0.
constexpr unsigned char kStop = 0;

extern "C" void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  // A full pipe loses the byte, but then enough requests are queued already.
  [[maybe_unused]] const ssize_t ignored = ::write(g_write_end, &byte, 1);
  errno = saved;
}

// With standard input, output or error closed, pipe() hands out 0, 1 or 2;
// a pipe kept there would read or receive that stream's traffic.
Result<int> above_standard_streams(int fd) {
  if (fd > STDERR_FILENO)
    return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  ::close(fd);
  if (moved < 0)
    return fail(Error::from_call("fcntl", code));
  return moved;
}

class Router {
 public:
  ~Router() {
    if (!m_thread.joinable())
      return;
    const unsigned char stop = kStop;
    [[maybe_unused]] const ssize_t ignored = ::write(g_write_end, &stop, 1);
    m_thread.join();
  }

  Result<void> route(TerminationHandler handler) {
    const std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
    if (m_thread.joinable())
      return {};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
      return fail(Error::from_call("pipe2", errno));
    auto read_end = above_standard_streams(ends[0]);
    auto write_end = above_standard_streams(ends[1]);
    if (!read_end.has_value() || !write_end.has_value()) {
      for (const auto& end : {read_end, write_end}) {
        if (end.has_value())
          ::close(*end);
      }
      return fail(read_end.has_value() ? write_end.error() : read_end.error());
    }
    // The handler must never block on a pipe nobody empties.
    if (fcntl(*write_end, F_SETFL, O_NONBLOCK) != 0) {
      const int code = errno;
      ::close(*read_end);
      ::close(*write_end);
      return fail(Error::from_call("fcntl", code));
    }
    g_write_end = *write_end;
    m_thread = std::jthread([this, fd = *read_end] { watch(fd); });
    for (const Watched& watched : kWatched) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      if (sigaction(watched.number, &action, nullptr) != 0)
        return fail(Error::from_call("sigaction", errno));
    }
    return {};
  }

 private:
  void watch(int read_end) {
    for (;;) {
      unsigned char byte = kStop;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && errno == EINTR)
        continue;
      // The read end stays open to the end of the process: a signal that
      // comes after this thread has stopped must not meet a pipe without a
      // reader, which would raise SIGPIPE.
      if (got <= 0 || byte == kStop)
        return;
      for (const Watched& watched : kWatched) {
        if (watched.number != byte)
          continue;
        TerminationHandler handler;
        {
          const std::lock_guard lock(m_mutex);
          handler = m_handler;
        }
        if (handler)
          handler(watched.request);
      }
    }
  }

  std::mutex m_mutex;
  TerminationHandler m_handler;  // guarded by m_mutex
  std::jthread m_thread;         // joined by the destructor, after the stop byte
};

}  // namespace

Result<void> route_termination_requests(TerminationHandler handler) {
  static Router router;
  return router.route(std::move(handler));
}

}  // namespace velmora::platform
