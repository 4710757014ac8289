#include "platform/listeners.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <sddl.h>
#else
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/listeners_linux.h"
#endif

#include "platform/process.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Real lines of a little-endian machine's tables, port 3780 (0EC4) and others.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0EC4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41234 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0EC4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "41235 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0200007F:0EC4 00000000:0000 0A 00000000:00000000 00:00000000 00000000    65534        0 "
    "1 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0F02000A:0EC4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "2 1 0000000000000000 100 0 0 10 0\n"
    "   4: 0100007F:0EC4 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "3 1 0000000000000000 20 4 30 10 -1\n"
    "   5: 0100007F:0EC5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4 1 0000000000000000 100 0 0 10 0\n"
    "garbage line\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000 65534        0 5 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 6 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 7 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0000000000000000FFFF00000200007F:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 8 1 0000000000000000 100 0 0 10 0\n"
    "   4: B80D0120000000000000000001000000:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 9 1 0000000000000000 100 0 0 10 0\n"
    "   5: 000080FE00000000FF005452ABCDEF01:0EC4 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 10 1 0000000000000000 100 0 0 10 0\n";

std::vector<std::string> describe(const std::vector<ListenerRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.address + " " + std::to_string(row.port) + " " + std::to_string(row.uid));
  }
  return out;
}

TEST(ProcNetTcp, KeepsOnlyListenersALoopbackConnectionReaches) {
  // 127.0.0.2, 10.0.2.15, a connected socket and another port do not count.
  EXPECT_EQ(describe(parse_proc_net_tcp(kTcp, 3780)),
            (std::vector<std::string>{"127.0.0.1 3780 1000", "0.0.0.0 3780 0"}));
  EXPECT_EQ(describe(parse_proc_net_tcp(kTcp, 3781)),
            (std::vector<std::string>{"127.0.0.1 3781 1000"}));
  // 2001:db8::1, a link-local address and ::ffff:127.0.0.2 do not count.
  EXPECT_EQ(
      describe(parse_proc_net_tcp(kTcp6, 3780)),
      (std::vector<std::string>{"::1 3780 65534", ":: 3780 0", "::ffff:127.0.0.1 3780 1000"}));
  EXPECT_TRUE(parse_proc_net_tcp(kTcp6, 80).empty());
  EXPECT_TRUE(parse_proc_net_tcp("", 3780).empty());
}
#endif

bool has_listener(const std::vector<TcpListener>& listeners, std::string_view address, bool ours) {
  for (const auto& listener : listeners) {
    if (listener.address == address && listener.owned_by_current_user == ours)
      return true;
  }
  return false;
}

// This process's account as the system numbers it, read here without this
// layer: "uid {n}" on POSIX, the SID's text on Windows. Listeners are named
// by these, never by a name from the user database.
std::string own_account() {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  alignas(TOKEN_USER) std::byte buffer[512];
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  char* text = nullptr;
  if (!got || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
    return {};
  std::string account(text);
  LocalFree(text);
  return account;
#else
  return "uid " + std::to_string(geteuid());
#endif
}

#ifdef _WIN32
// A socket of this process listening on 127.0.0.1. Wine's server keeps a
// socket's descriptor until the process itself uses it, and until then Wine's
// table names no owning process (pid 0, which counts as foreign); reading a
// socket option makes the process hold it. Windows needs no such step.
class OwnListener {
 public:
  OwnListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(m_socket, 1) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      m_port = ntohs(address.sin_port);
    }
    BOOL keepalive = FALSE;
    int size = sizeof keepalive;
    getsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepalive), &size);
  }
  ~OwnListener() {
    closesocket(m_socket);
    WSACleanup();
  }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;
  [[nodiscard]] int port() const { return m_port; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  int m_port = 0;
};
#else
class OwnListener {
 public:
  OwnListener() : m_port(m_server.bind_to_any_port("127.0.0.1")) {}
  [[nodiscard]] int port() const { return m_port; }

 private:
  httplib::Server m_server;
  int m_port;
};
#endif

TEST(LoopbackListeners, FindsOurOwnListenerWithOurUser) {
  const OwnListener listener;
  const int port = listener.port();
  ASSERT_GT(port, 0);
  const auto listeners = loopback_listeners(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(listeners.has_value()) << listeners.error().message;
  EXPECT_TRUE(has_listener(*listeners, "127.0.0.1", true));
  ASSERT_EQ(listeners->size(), 1u);
  const std::string account = own_account();
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(listeners->front().owner, account);
}

#ifndef _WIN32
// A node program listening on one address, started as this process's user or
// as user nobody (through setpriv, which needs root). Its port is read from a
// file it writes once it listens.
class NodeListener {
 public:
  NodeListener(bool other_user, const std::string& address, int port, const fs::path& dir)
      : m_port_file(dir / ("port-" + std::to_string(++s_count))) {
    SpawnOptions options;
    options.program = "node";
    if (other_user) {
      options.program = "setpriv";
      options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "node"};
    }
    options.args.insert(
        options.args.end(),
        {"-e",
         "const [file, host, port] = process.argv.slice(1); const fs = require('fs');"
         "const s = require('net').createServer().listen({host, port: +port}, () => {"
         "  fs.writeFileSync(file + '.new', String(s.address().port));"
         "  fs.renameSync(file + '.new', file); });",
         m_port_file.string(), address, std::to_string(port)});
    auto child = spawn(options);
    if (!child.has_value())
      return;
    m_child = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream(m_port_file) >> m_port;
    }
  }
  ~NodeListener() { stop(); }
  NodeListener(const NodeListener&) = delete;
  NodeListener& operator=(const NodeListener&) = delete;

  // 0 when it never listened.
  [[nodiscard]] int port() const { return m_port; }

  // Ends the program and waits until its sockets are closed. Not the
  // zombie state of its main thread: node's other threads may still be
  // ending then, holding the files they share. A killed process can be
  // collected only once every thread of it has ended.
  void stop() {
    if (!m_child.owns_process())
      return;
    (void)m_child.terminate(0);
    ::waitpid(static_cast<pid_t>(m_child.pid()), nullptr, 0);
    m_child.release();
  }

 private:
  static inline int s_count = 0;
  fs::path m_port_file;
  ChildProcess m_child;
  int m_port = 0;
};

// A folder user nobody can write its port files in.
class SharedDir {
 public:
  SharedDir() : m_path(fs::temp_directory_path() / ("velmora-ln-" + std::to_string(getpid()))) {
    fs::create_directories(m_path);
    fs::permissions(m_path, fs::perms::all);
  }
  ~SharedDir() { fs::remove_all(m_path); }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

std::string nobody_account() {
  const passwd* nobody = getpwnam("nobody");
  return nobody == nullptr ? "uid ?" : "uid " + std::to_string(nobody->pw_uid);
}

// "address owner" for each listener, in the order found.
std::vector<std::string> describe(const std::vector<TcpListener>& listeners) {
  std::vector<std::string> out;
  for (const auto& listener : listeners) {
    out.push_back(listener.address + (listener.owned_by_current_user ? " ours " : " foreign ") +
                  listener.owner);
  }
  return out;
}

std::vector<std::string> describe_rows(const Result<std::vector<ListenerRow>>& rows) {
  if (!rows.has_value())
    return {"error: " + rows.error().message};
  const auto me = static_cast<std::uint32_t>(geteuid());
  std::vector<TcpListener> listeners;
  for (const auto& row : *rows) {
    listeners.push_back({row.address, row.port, row.uid == me, "uid " + std::to_string(row.uid)});
  }
  return describe(listeners);
}

// Real sockets of this user and of another, each read three ways: the call
// as the program makes it, the kernel's diagnostics alone, and the /proc
// tables the call falls back to. All three must agree.
TEST(LoopbackListeners, ReportsEachReachableListenerWithItsOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as user nobody needs root";
  const std::string ours = "ours uid " + std::to_string(geteuid());
  const std::string foreign = "foreign " + nobody_account();
  struct Case {
    bool other_user;
    std::string bound;
    std::vector<std::string> expected;
  } cases[] = {
      {false, "127.0.0.1", {"127.0.0.1 " + ours}},
      {true, "127.0.0.1", {"127.0.0.1 " + foreign}},
      {true, "::1", {"::1 " + foreign}},
      {true, "0.0.0.0", {"0.0.0.0 " + foreign}},
      // Node's "::" takes IPv4 connections too.
      {true, "::", {":: " + foreign}},
      {true, "::ffff:127.0.0.1", {"::ffff:127.0.0.1 " + foreign}},
      // No loopback connection reaches 127.0.0.2.
      {true, "127.0.0.2", {}},
  };
  const SharedDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE((c.other_user ? "nobody on " : "ours on ") + c.bound);
    NodeListener listener(c.other_user, c.bound, 0, dir.path());
    ASSERT_GT(listener.port(), 0) << "the listener never reported its port";
    const auto port = static_cast<std::uint16_t>(listener.port());
    const auto listeners = loopback_listeners(port);
    ASSERT_TRUE(listeners.has_value()) << listeners.error().message;
    EXPECT_EQ(describe(*listeners), c.expected);
    EXPECT_EQ(describe_rows(sock_diag_listeners(port)), c.expected);
    EXPECT_EQ(describe_rows(proc_listeners(port)), c.expected);
  }
}

// The program's backend on 127.0.0.1 and another user coming and going on
// ::1 of the same port: each change shows at the next call, and a call that
// follows without a change answers the same.
TEST(LoopbackListeners, SeesEachChangeAtTheNextCall) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as user nobody needs root";
  const std::string ours = "127.0.0.1 ours uid " + std::to_string(geteuid());
  const std::string theirs = "::1 foreign " + nobody_account();
  const SharedDir dir;
  std::optional<NodeListener> backend;
  backend.emplace(false, "127.0.0.1", 0, dir.path());
  const int port = backend->port();
  ASSERT_GT(port, 0);
  std::optional<NodeListener> other;
  enum class Step { kOtherListens, kOtherStops, kBackendStops };
  const struct {
    Step step;
    std::vector<std::string> expected;
  } steps[] = {
      {Step::kOtherListens, {ours, theirs}},
      {Step::kOtherStops, {ours}},
      {Step::kOtherListens, {ours, theirs}},
      {Step::kBackendStops, {theirs}},
      {Step::kOtherStops, {}},
  };
  EXPECT_EQ(describe(*loopback_listeners(static_cast<std::uint16_t>(port))),
            (std::vector<std::string>{ours}));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    switch (steps[i].step) {
      case Step::kOtherListens:
        other.emplace(true, "::1", port, dir.path());
        ASSERT_EQ(other->port(), port);
        break;
      case Step::kOtherStops:
        other.reset();
        break;
      case Step::kBackendStops:
        backend.reset();
        break;
    }
    for (int call = 0; call < 2; ++call) {
      const auto listeners = loopback_listeners(static_cast<std::uint16_t>(port));
      ASSERT_TRUE(listeners.has_value()) << listeners.error().message;
      EXPECT_EQ(describe(*listeners), steps[i].expected) << "call " << call;
    }
  }
}
#endif
}  // namespace
}  // namespace velmora::platform
