// The cost of one platform::loopback_listeners call for the backend's port,
// with no other user's sockets and with many held by user nobody, in a
// network namespace of the bench's own (Linux, as root: it makes the
// namespace and starts processes as nobody through setpriv).
//
//   velmora_listeners_bench [foreign-sockets] [calls]    default 50000 5000

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/listeners.h"
#include "platform/listeners_linux.h"
#include "platform/process.h"
#include "platform/whole_file.h"

namespace {

namespace fs = std::filesystem;
using velmora::platform::ChildProcess;

constexpr std::uint16_t kPort = 3780;

// Holds `count` TCP sockets as user nobody, either as listeners on loopback
// addresses or as both ends of loopback connections, in node processes of
// at most `per_process` sockets each (a process may open only so many).
constexpr std::string_view kHolder = R"(
const [kind, n, part, ready] = [process.argv[1], +process.argv[2], +process.argv[3], process.argv[4]];
const net = require('net'), fs = require('fs');
const keep = []; let open = 0, started = 0;
const held = (s) => { keep.push(s); if (++open === n) { fs.writeFileSync(ready + '.new', 'ok');
  fs.renameSync(ready + '.new', ready); } };
const fail = (e) => { console.error(e.message); process.exit(1); };
const host = (i) => `127.${10 + part}.${(i >> 7) & 255}.${1 + (i & 127)}`;
if (kind === 'listeners') {
  const next = () => { if (started >= n) return; const s = net.createServer();
    s.on('error', fail).listen(0, host(started++), () => { held(s); next(); }); };
  for (let k = 0; k < 64; k++) next();
} else {
  const server = net.createServer(held).on('error', fail).listen(0, `127.${10 + part}.255.1`, () => {
    const next = () => { if (started >= n / 2) return; const c = net.connect(
      { port: server.address().port, host: `127.${10 + part}.255.1`, localAddress: host(started++) },
      () => { held(c); next(); }).on('error', fail); };
    for (let k = 0; k < 64; k++) next();
  });
}
)";

class ForeignSockets {
 public:
  ForeignSockets(const std::string& kind, int count, int per_process, const fs::path& dir) {
    for (int part = 0; count > 0; ++part) {
      const int here = std::min(count, per_process);
      count -= here;
      const fs::path ready = dir / fmt::format("{}-{}", kind, part);
      velmora::platform::SpawnOptions options;
      options.program = "setpriv";
      options.args = {"--reuid=nobody",
                      "--regid=nogroup",
                      "--clear-groups",
                      "node",
                      "-e",
                      std::string(kHolder),
                      kind,
                      std::to_string(here),
                      std::to_string(part),
                      ready.string()};
      auto child = velmora::platform::spawn(options);
      if (!child.has_value()) {
        fmt::print(stderr, "setpriv: {}\n", child.error().message);
        std::exit(1);
      }
      m_children.push_back(std::move(*child));
      m_ready.push_back(ready);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!std::ranges::all_of(m_ready, [](const fs::path& p) { return fs::exists(p); })) {
      if (std::chrono::steady_clock::now() > deadline) {
        fmt::print(stderr, "user nobody's sockets were not all open after 3 minutes\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ForeignSockets(const ForeignSockets&) = delete;
  ForeignSockets& operator=(const ForeignSockets&) = delete;
  // Waits until each holder can be collected: only then have all its
  // threads ended and its sockets closed (a zombie main thread is not enough).
  ~ForeignSockets() {
    for (ChildProcess& child : m_children) {
      (void)child.terminate(0);
      ::waitpid(static_cast<pid_t>(child.pid()), nullptr, 0);
      child.release();
    }
  }

 private:
  std::vector<ChildProcess> m_children;
  std::vector<fs::path> m_ready;
};

// The TCP sockets of the namespace, by the rows of both /proc tables.
long namespace_sockets() {
  long rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = velmora::platform::read_whole_file(table); text.has_value())
      rows += std::ranges::count(*text, '\n') - 1;
  }
  return rows;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("{:.2f}, {:.2f}, {:.2f}", one, five, fifteen);
}

struct Figures {
  double median = 0, p90 = 0, max = 0;
};

Figures figures_of(std::vector<double> micros) {
  std::ranges::sort(micros);
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back()};
}

// Each call's time in microseconds, after a few unmeasured ones (the first
// call in a namespace reads the full list).
void time_calls(int calls, const std::function<bool()>& call, std::vector<double>& micros) {
  for (int i = 0; i < 20; ++i) (void)call();
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      fmt::print(stderr, "a call failed\n");
      std::exit(1);
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
}

bool listeners_call() {
  return velmora::platform::loopback_listeners(kPort).has_value();
}
bool dump_call() {
  return velmora::platform::sock_diag_listeners(kPort).has_value();
}
bool proc_call() {
  return velmora::platform::proc_listeners(kPort).has_value();
}

void print_line(std::string_view what, const Figures& f) {
  fmt::print("  {:<44} median {:9.1f} us  p90 {:9.1f}  max {:9.1f}\n", what, f.median, f.p90,
             f.max);
}

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "{}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// A new network namespace for this process, with loopback up and a listener
// of ours on 127.0.0.1:3780 as the program's backend has; its descriptor.
int new_namespace() {
  if (unshare(CLONE_NEWNET) != 0)
    die("unshare(CLONE_NEWNET)");
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP;
  if (probe < 0 || ioctl(probe, SIOCSIFFLAGS, &request) != 0)
    die("bringing loopback up");
  close(probe);
  const int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (backend < 0 || bind(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(backend, 16) != 0)
    die("listening on 127.0.0.1:3780");
  const int ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (ns < 0)
    die("opening the namespace");
  return ns;
}

void enter(int ns) {
  if (setns(ns, CLONE_NEWNET) != 0)
    die("setns");
}

}  // namespace

int main(int argc, char** argv) {
  const int sockets = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5000;
  constexpr int kRounds = 20;
  if (geteuid() != 0 || sockets < 2 || calls < kRounds) {
    fmt::print(stderr,
               "usage (as root): velmora_listeners_bench [foreign-sockets] [calls]\n"
               "It makes its own network namespaces and holds sockets as user nobody.\n");
    return 2;
  }
  // Node processes inherit the limit; each keeps some descriptors for itself.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const int per_process =
      static_cast<int>(std::min<rlim_t>(12500, files.rlim_max > 400 ? files.rlim_max - 200 : 200)) &
      ~1;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmora-lbench-{}", getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  // Calls in a namespace with no foreign socket and in one with them, taken
  // in alternating rounds, so that the machine's load weighs on both alike.
  const int quiet = new_namespace();
  const int crowded = new_namespace();

  fmt::print(
      "loopback_listeners({}) with our listener on 127.0.0.1:{}: {} calls in each namespace, "
      "in {} alternating rounds\n",
      kPort, kPort, calls, kRounds);
  fmt::print("load average before: {}\n", load_average());
  struct Outcome {
    std::string kind;
    Figures quiet, crowded, dump, proc;
    long in_namespace = 0;
  };
  std::vector<Outcome> outcomes;
  for (const std::string kind : {"listeners", "connections"}) {
    enter(crowded);
    const ForeignSockets held(kind, sockets, per_process, dir);
    Outcome outcome;
    outcome.kind = kind;
    outcome.in_namespace = namespace_sockets();
    std::vector<double> quiet_micros, crowded_micros, dump_micros, proc_micros;
    for (int round = 0; round < kRounds; ++round) {
      enter(quiet);
      time_calls(calls / kRounds, listeners_call, quiet_micros);
      enter(crowded);
      time_calls(calls / kRounds, listeners_call, crowded_micros);
    }
    time_calls(std::max(calls / 100, 10), dump_call, dump_micros);
    time_calls(10, proc_call, proc_micros);
    outcome.quiet = figures_of(quiet_micros);
    outcome.crowded = figures_of(crowded_micros);
    outcome.dump = figures_of(dump_micros);
    outcome.proc = figures_of(proc_micros);
    print_line("no foreign socket", outcome.quiet);
    print_line(fmt::format("{} TCP sockets, nobody's {}", outcome.in_namespace, kind),
               outcome.crowded);
    fmt::print("  ratio of the medians: {:.2f} (target at most 1.2)\n",
               outcome.crowded.median / outcome.quiet.median);
    outcomes.push_back(std::move(outcome));
  }
  fmt::print("load average after: {}\n", load_average());
  fmt::print("\nfor reference, the full list read on every call with nobody's sockets:\n");
  for (const Outcome& o : outcomes) {
    print_line(fmt::format("sock_diag dump, nobody's {}", o.kind), o.dump);
    print_line(fmt::format("/proc/net/tcp{{,6}}, nobody's {}", o.kind), o.proc);
  }
  fs::remove_all(dir);
  return 0;
}
