// The real start page in WebKit against a backend on 127.0.0.1:3780 whose
// health answer each case sets: which answers open the workstation page.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/app.h"
#include "host/asset_origin.h"
#include "host/ui_thread.h"
#include "shell/config.h"
#include "tests/host/gui_fixture.h"
#include "tests/integration/fixed_port.h"

namespace velmora::host {
namespace {

// One case: the status the backend answers with, whether it sends the CORS header, and the outcome
// to expect. Backend never reads opens_workstation; only the expected list does.
struct Health {
  int status;
  bool cors;
  bool opens_workstation;
};

class Backend {
 public:
  Backend() {
    m_server.Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      ++m_polls;
      res.status = m_health.status;
      if (m_health.cors)
        res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
      res.set_content("{}", "application/json");
    });
    m_server.Get("/desktop", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>workstation</body></html>", "text/html");
    });
    velmora::testing::allow_rebinding(m_server);
    m_bound = m_server.bind_to_port("127.0.0.1", 3780);
    if (m_bound)
      m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~Backend() {
    m_server.stop();
    if (m_thread.joinable())
      m_thread.join();
  }
  [[nodiscard]] bool bound() const { return m_bound; }
  // The handler counts under the same lock, so from here on each counted poll was served the new
  // answer and none is left over from the previous case.
  void answer(Health health) {
    std::lock_guard lock(m_mutex);
    m_health = health;
    m_polls = 0;
  }
  [[nodiscard]] int polls() {
    std::lock_guard lock(m_mutex);
    return m_polls;
  }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  bool m_bound = false;
  std::mutex m_mutex;
  // Until the first answer() call the backend says 200, so the page opened at start-up may already
  // have moved on; case 0 therefore navigates to the start page like the others.
  Health m_health{200, true, true};
  int m_polls = 0;
};

TEST(StartPageBackend, OnlyA2xxHealthAnswerTheStartPageMayReadOpensTheWorkstation) {
  // 299 and 300 sit on either side of the 2xx limit; the last case has a good status but no
  // header, so the status alone must not be enough.
  const std::vector<Health> cases = {
      {200, true, true},  {204, true, true},  {299, true, true},
      {300, true, false}, {503, true, false}, {200, false, false},
  };
  Backend backend;
  ASSERT_TRUE(backend.bound()) << "port 3780 is busy";
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  auto app = AppBuilder{}.build(std::move(*config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const std::string workstation = "http://localhost:3780/desktop";
  std::vector<std::string> outcomes;
  // Runs case i, then calls itself for i + 1 from the innermost callback. Callbacks may run after
  // this call has returned, so i is captured by value; the references are to locals of the test
  // body, which waits in run_guarded.
  std::function<void(App&, std::size_t)> next = [&](App& a, std::size_t i) {
    if (i == cases.size()) {
      a.request_exit(0);
      return;
    }
    backend.answer(Health{503, true, false});  // hold the page until the case is set
    ASSERT_TRUE(a.navigate("main", std::string(kAssetOrigin) + "/index.html").has_value());
    testing::poll_script(
        a, "main", "location.origin",
        [](const std::string& origin) { return origin == "\"velmora://localhost\""; },
        [&, i](const std::string&) {
          backend.answer(cases[i]);
          // Moved on, or at least four polls seen without moving.
          testing::poll_script(
              a, "main", "location.href",
              [&](const std::string& href) {
                // A poll is counted before its answer goes out, so a count of one would not show
                // that the page had acted on it. Script results arrive as JSON, hence the added
                // quotes.
                return href == "\"" + workstation + "\"" || backend.polls() >= 4;
              },
              [&, i](const std::string& href) {
                outcomes.push_back(std::to_string(cases[i].status) +
                                   (cases[i].cors ? "+cors " : " ") +
                                   (href == "\"" + workstation + "\"" ? "opens" : "stays"));
                next(a, i + 1);
              });
        });
  };
  const int code = testing::run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready)
      next(a, 0);
  });

  EXPECT_EQ(code, 0);
  // Built in the same format as the outcomes, for example "204+cors opens" and "200 stays", so a
  // mismatch names its case and a run that ended early shows as missing entries.
  std::vector<std::string> expected;
  for (const Health& c : cases) {
    expected.push_back(std::to_string(c.status) + (c.cors ? "+cors " : " ") +
                       (c.opens_workstation ? "opens" : "stays"));
  }
  EXPECT_EQ(outcomes, expected);
}

}  // namespace
}  // namespace velmora::host
