#include "platform/listeners.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <sddl.h>
#else
#include <pwd.h>
#include <unistd.h>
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

std::vector<std::string> describe(const std::vector<ProcTcpListener>& rows) {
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
// Another user's program on an IPv6 loopback port is foreign.
TEST(LoopbackListeners, AnotherUsersListenerIsForeign) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as user nobody needs root";
  const fs::path dir = fs::temp_directory_path() / ("velmora-ln-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  const fs::path port_file = dir / "port";
  SpawnOptions options;
  options.program = "setpriv";
  options.args = {"--reuid=nobody",
                  "--regid=nogroup",
                  "--clear-groups",
                  "node",
                  "-e",
                  "const s = require('net').createServer().listen(0, '::1', () => "
                  "require('fs').writeFileSync(process.argv[1], String(s.address().port)));",
                  port_file.string()};
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;

  std::string port_text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (port_text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(port_file) >> port_text;
  }
  ASSERT_FALSE(port_text.empty()) << "the listener never reported its port";
  const auto listeners = loopback_listeners(static_cast<std::uint16_t>(std::stoi(port_text)));
  (void)child->terminate(0);
  fs::remove_all(dir);
  ASSERT_TRUE(listeners.has_value()) << listeners.error().message;
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->front().address, "::1");
  EXPECT_FALSE(listeners->front().owned_by_current_user);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(listeners->front().owner, "uid " + std::to_string(nobody->pw_uid));
}
#endif

}  // namespace
}  // namespace velmora::platform
