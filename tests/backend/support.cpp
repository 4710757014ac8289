#include "tests/backend/support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace velmora::backend::testing {
namespace {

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

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command name, which sits in parentheses and may hold blanks.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

}  // namespace

std::vector<CapturedLine> captured_log() {
  return logger().lines();
}
void clear_log() {
  logger().clear();
}

ScratchDir::ScratchDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velmora-backend-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  // Canonical, so comparisons with what a child reports as its cwd hold.
  m_path = std::filesystem::canonical(pattern);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

CurrentDirScope::CurrentDirScope(const std::filesystem::path& dir)
    : m_previous(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDirScope::~CurrentDirScope() {
  std::error_code ignored;
  std::filesystem::current_path(m_previous, ignored);
}

EnvScope::EnvScope(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
  if (const char* previous = getenv(m_name.c_str()))
    m_previous = previous;
  if (value) {
    setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

EnvScope::~EnvScope() {
  if (m_previous) {
    setenv(m_name.c_str(), m_previous->c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

Listener::Listener(unsigned short port) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0)
    return;
  const int yes = 1;
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_fd, 8) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(m_fd);
    m_fd = -1;
    return;
  }
  m_port = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (m_fd >= 0)
    close(m_fd);
}

std::string Listener::address() const {
  return "127.0.0.1:" + std::to_string(m_port);
}

std::string refused_address() {
  // Bound but not listening: the port stays ours and every connect is refused.
  static const std::string address = [] {
    static int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      std::abort();
    }
    return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  }();
  return address;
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

bool process_gone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

std::optional<pid_t> pid_after(const std::string& message, const std::string& prefix) {
  if (message.rfind(prefix, 0) != 0)
    return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(message.substr(prefix.size())));
  } catch (...) {
    return std::nullopt;
  }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace velmora::backend::testing
