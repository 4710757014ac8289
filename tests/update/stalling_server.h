#pragma once

// A loopback server whose answers stop part-way: after the headers, or
// half-way through a body. A stalled answer waits until the test releases it
// (or 30 s pass), so the server can always be stopped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tests/update/loopback_server.h"

namespace velmora::update::testing {

class StallingServer {
 public:
  // Every path answers 200 with `body`: "/headers" sends the headers (chunked,
  // no length) and stalls; "/half" announces the body's length, sends half of
  // it and stalls; "/trickle" sends the headers and then one byte every
  // 100 ms, never ending; anything else sends it whole.
  explicit StallingServer(std::string body)
      : m_gate(std::make_shared<Gate>()), m_server(handler(m_gate, std::move(body))) {}
  ~StallingServer() { m_gate->release(); }

  [[nodiscard]] std::string url(const std::string& path) const {
    return m_server.url("http", path);
  }
  // Waits until `count` answers have stalled; false after `timeout`.
  bool wait_until_stalled(std::size_t count, std::chrono::milliseconds timeout) {
    return m_gate->wait_until_held(count, timeout);
  }

 private:
  class Gate {
   public:
    void hold() {
      std::unique_lock lock(m_mutex);
      ++m_held;
      m_changed.notify_all();
      m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
    }
    bool wait_until_held(std::size_t count, std::chrono::milliseconds timeout) {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, timeout, [&] { return m_held >= count; });
    }
    // Whether the test released the answers within `wait`.
    bool released_within(std::chrono::milliseconds wait) {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, wait, [this] { return m_released; });
    }
    void release() {
      std::lock_guard lock(m_mutex);
      m_released = true;
      m_changed.notify_all();
    }

   private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_held = 0;
    bool m_released = false;
  };

  static LoopbackServer::Handler handler(std::shared_ptr<Gate> gate, std::string body) {
    return [gate, body = std::move(body)](const httplib::Request& request,
                                          httplib::Response& response) {
      if (request.path == "/headers") {
        response.set_chunked_content_provider("application/octet-stream",
                                              [gate](std::size_t, httplib::DataSink&) {
                                                gate->hold();
                                                return false;
                                              });
      } else if (request.path == "/trickle") {
        response.set_chunked_content_provider(
            "application/json", [gate](std::size_t, httplib::DataSink& sink) {
              // Ends when the client goes or the test releases the answers.
              return !gate->released_within(std::chrono::milliseconds(100)) && sink.write("{", 1);
            });
      } else if (request.path == "/half") {
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [gate, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write(body.data(), body.size() / 2);
                return true;
              }
              gate->hold();
              return false;
            });
      } else {
        response.set_content(body, "application/octet-stream");
      }
    };
  }

  std::shared_ptr<Gate> m_gate;
  LoopbackServer m_server;
};

}  // namespace velmora::update::testing
