#pragma once

// A real HTTP(S) server on 127.0.0.1 with an ephemeral port, answering every
// GET with what the test says and remembering the requests it saw.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::update::testing {

struct SeenRequest {
  std::string path;
  std::string target;  // as sent: absolute-form when it came through as a proxy
  httplib::Headers headers;
};

// The first value of a request header, or "" when it was not sent.
inline std::string header_value(const SeenRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS when both PEM paths are given (only where
  // cpp-httplib was built with OpenSSL; the Windows build's was not).
  explicit LoopbackServer(Handler handler, const std::string& cert_pem = {},
                          const std::string& key_pem = {})
      : m_server(make_server(cert_pem, key_pem)) {
    serve(std::move(handler));
    start(m_server->bind_to_any_port("127.0.0.1"));
  }

  // Plain HTTP on a fixed port, for a program built to ask there; port() is
  // -1 when the port is taken.
  LoopbackServer(Handler handler, int port) : m_server(make_server({}, {})) {
    serve(std::move(handler));
    start(m_server->bind_to_port("127.0.0.1", port) ? port : -1);
  }

  // Answers every request with this status and body.
  static Handler reply(int status, std::string body = {}) {
    return [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!body.empty())
        response.set_content(body, "application/json");
    };
  }

  ~LoopbackServer() {
    if (!m_thread.joinable())
      return;
    // stop() does nothing to a server whose loop has not started yet, and
    // the loop would then run forever.
    while (!m_server->is_running() && !m_finished) std::this_thread::yield();
    m_server->stop();
    m_thread.join();
  }

  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
  }
  [[nodiscard]] std::vector<SeenRequest> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  void serve(Handler handler) {
    m_server->Get(".*", [this, handler = std::move(handler)](const httplib::Request& request,
                                                             httplib::Response& response) {
      {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({request.path, request.target, request.headers});
      }
      handler(request, response);
    });
  }

  // The socket listens from here on; connections wait in its backlog until
  // the thread accepts them.
  void start(int port) {
    m_port = port;
    if (port < 0)
      return;
    m_thread = std::thread([this] {
      m_server->listen_after_bind();
      m_finished = true;
    });
  }

  static std::unique_ptr<httplib::Server> make_server(const std::string& cert_pem,
                                                      const std::string& key_pem) {
    if (cert_pem.empty())
      return std::make_unique<httplib::Server>();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    return std::make_unique<httplib::SSLServer>(cert_pem.c_str(), key_pem.c_str());
#else
    (void)key_pem;
    throw std::logic_error("no HTTPS test server in this build");
#endif
  }

  std::unique_ptr<httplib::Server> m_server;
  int m_port = 0;
  std::atomic<bool> m_finished{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<SeenRequest> m_seen;
};

}  // namespace velmora::update::testing
