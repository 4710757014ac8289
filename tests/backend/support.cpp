// Winsock's header must come before anything that pulls in windows.h (the
// threads library behind <mutex> does).
#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#endif

#include "tests/backend/support.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/paths.h"

namespace velmora::backend::testing {
namespace {

namespace fs = std::filesystem;

class CaptureLogger final : public logging::Logger {
 public:
  void log(const logging::Record& record) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<CapturedLine> m_lines;
};

CaptureLogger& logger() {
  // The logging facade keeps an installed logger for good.
  static CaptureLogger* instance = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    if (!logging::install(std::move(owned), logging::Level::Info))
      std::abort();
    return raw;
  }();
  return *instance;
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;

void sockets_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready)
    std::abort();
}

Socket tcp_socket() {
  sockets_ready();
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_socket(Socket socket) {
  closesocket(socket);
}

// Windows lets a second socket take a port that SO_REUSEADDR marks shared; an
// exclusive one makes "taken" mean taken, as on POSIX.
void claim_port(Socket socket) {
  const BOOL yes = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

using AddressLength = int;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;

Socket tcp_socket() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void close_socket(Socket socket) {
  close(socket);
}

void claim_port(Socket socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

using AddressLength = socklen_t;

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command name, which sits in parentheses and may hold blanks.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}
#endif

// Binds a TCP socket to 127.0.0.1:`port`; the bound port, or 0 on failure.
unsigned short bind_loopback(Socket socket, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddressLength length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::vector<CapturedLine> captured_log() {
  return logger().lines();
}
void clear_log() {
  logger().clear();
}

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("velmora-backend-" + std::to_string(random() % 1000000007));
    std::error_code error;
    if (fs::create_directory(candidate, error))
      m_path = candidate;
  }
  if (m_path.empty())
    std::abort();
  // Canonical, so comparisons with what a child reports as its cwd hold.
  m_path = fs::canonical(m_path);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(m_path, ignored);
}

CurrentDirScope::CurrentDirScope(const fs::path& dir) : m_previous(fs::current_path()) {
  fs::current_path(dir);
}

CurrentDirScope::~CurrentDirScope() {
  std::error_code ignored;
  fs::current_path(m_previous, ignored);
}

EnvScope::EnvScope(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
  if (const char* previous = std::getenv(m_name.c_str()))
    m_previous = previous;
#ifdef _WIN32
  // The C runtime passes the change on to the process environment, which is
  // what a child started with CreateProcessW inherits. An empty value removes.
  _putenv_s(m_name.c_str(), value ? value->c_str() : "");
#else
  value ? setenv(m_name.c_str(), value->c_str(), 1) : unsetenv(m_name.c_str());
#endif
}

EnvScope::~EnvScope() {
#ifdef _WIN32
  _putenv_s(m_name.c_str(), m_previous ? m_previous->c_str() : "");
#else
  m_previous ? setenv(m_name.c_str(), m_previous->c_str(), 1) : unsetenv(m_name.c_str());
#endif
}

Listener::Listener(unsigned short port) {
  const Socket socket = tcp_socket();
  if (socket == kNoSocket)
    return;
  claim_port(socket);
  m_port = bind_loopback(socket, port);
  if (m_port == 0 || listen(socket, 8) != 0) {
    close_socket(socket);
    return;
  }
  m_socket = static_cast<std::intptr_t>(socket);
}

Listener::~Listener() {
  if (m_socket != kNone)
    close_socket(static_cast<Socket>(m_socket));
}

std::string Listener::address() const {
  return "127.0.0.1:" + std::to_string(m_port);
}

std::string refused_address() {
  // Bound but not listening: the port stays ours and every connect is refused.
  static const std::string address = [] {
    const Socket socket = tcp_socket();
    const unsigned short port = socket == kNoSocket ? 0 : bind_loopback(socket, 0);
    if (port == 0)
      std::abort();
    return "127.0.0.1:" + std::to_string(port);
  }();
  return address;
}

int connection_refused_code() {
#ifdef _WIN32
  return WSAECONNREFUSED;
#else
  return ECONNREFUSED;
#endif
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

#ifdef _WIN32
ProcessWatch::ProcessWatch(std::uint32_t pid) : m_pid(pid) {
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  m_handle = reinterpret_cast<std::intptr_t>(process);
}

ProcessWatch::~ProcessWatch() {
  if (m_handle != 0)
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

bool ProcessWatch::running() const {
  return m_handle != 0 &&
         WaitForSingleObject(reinterpret_cast<HANDLE>(m_handle), 0) == WAIT_TIMEOUT;
}

bool ProcessWatch::gone() const {
  return m_handle != 0 && !running();
}

std::optional<std::uint32_t> ProcessWatch::exit_code() const {
  DWORD code = 0;
  if (!gone() || !GetExitCodeProcess(reinterpret_cast<HANDLE>(m_handle), &code))
    return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

void ProcessWatch::kill() const {
  if (m_handle != 0)
    TerminateProcess(reinterpret_cast<HANDLE>(m_handle), 9);
}
#else
ProcessWatch::ProcessWatch(std::uint32_t pid) : m_pid(pid) {}

ProcessWatch::~ProcessWatch() = default;

bool ProcessWatch::running() const {
  return process_running(static_cast<pid_t>(m_pid));
}

bool ProcessWatch::gone() const {
  return process_gone(static_cast<pid_t>(m_pid));
}

std::optional<std::uint32_t> ProcessWatch::exit_code() const {
  return std::nullopt;
}

void ProcessWatch::kill() const {
  // Never 0: that would signal our own process group.
  if (m_pid != 0)
    ::kill(static_cast<pid_t>(m_pid), SIGKILL);
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}
#endif

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : m_pid(other.m_pid), m_handle(std::exchange(other.m_handle, 0)) {}

std::optional<std::uint32_t> pid_after(const std::string& message, const std::string& prefix) {
  if (message.rfind(prefix, 0) != 0)
    return std::nullopt;
  try {
    return static_cast<std::uint32_t>(std::stoul(message.substr(prefix.size())));
  } catch (...) {
    return std::nullopt;
  }
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void place_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error)
    fs::copy_file(from, to);
}

fs::path spawn_probe() {
  return beside_test(VELMORA_SPAWN_PROBE_NAME);
}

}  // namespace velmora::backend::testing
