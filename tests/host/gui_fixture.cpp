/*
 * Drives a real app from a test by its event callback and by scripts evaluated in its page. The
 * run blocks the test, so what the page reports is handed out through callbacks, and an exit
 * request ends the run with the code the test checks. Waiting happens in spawned tasks, which post
 * back to the UI thread before touching the app again.
 */
#include "tests/host/gui_fixture.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/ui_thread.h"

namespace velmora::host::testing {
namespace {

struct Poll {
  App* app;
  std::string webview, script;
  std::function<bool(const std::string&)> accept;
  std::function<void(const std::string&)> done;
  std::chrono::steady_clock::time_point deadline;
};

// Each pending callback holds the shared Poll, so it lives until the last round ends; the app is a
// bare pointer and must outlive the polling.
void poll_once(std::shared_ptr<Poll> poll) {
  poll->app->evaluate_script(poll->webview, poll->script, [poll](Result<std::string> result) {
    const std::string seen = result.has_value() ? *result : "error: " + result.error().message;
    // The deadline is looked at only once an evaluation has answered. An error is never offered to
    // accept, it just leads to another round until time is up.
    if ((result.has_value() && poll->accept(seen)) ||
        std::chrono::steady_clock::now() > poll->deadline) {
      poll->done(seen);
      return;
    }
    // The 50 ms pass in the spawned task, so the UI thread stays free to load the page.
    poll->app->spawn([poll] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      post_to_ui([poll] { poll_once(poll); });
    });
  });
}

}  // namespace

void poll_script(App& app, std::string webview, std::string script,
                 std::function<bool(const std::string&)> accept,
                 std::function<void(const std::string&)> done, std::chrono::milliseconds timeout) {
  poll_once(
      std::make_shared<Poll>(Poll{&app, std::move(webview), std::move(script), std::move(accept),
                                  std::move(done), std::chrono::steady_clock::now() + timeout}));
}

int run_guarded(App& app, RunEventCallback on_event, std::chrono::seconds limit) {
  auto over = std::make_shared<std::atomic<bool>>(false);
  return app.run([over, limit, on_event = std::move(on_event)](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      a.spawn([over, limit, &a] {
        // Short steps let the task end soon after an exit: a limit of 30 s gives 300 steps of 100
        // ms, and the flag is read before each.
        for (std::int64_t i = 0; i < limit.count() * 10 && !*over; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!*over)
          post_to_ui([&a] { a.request_exit(99); });
      });
    }
    if (event.kind == RunEventKind::ExitRequested)
      *over = true;
    on_event(a, event);
  });
}

AppConfig one_window_config(AssetResolver resolver) {
  AppConfig config;
  config.product_name = "HostTest";
  config.version = "0.0.1";
  config.identifier = "com.velmora.host-test";
  WindowConfig window;
  window.window.label = "main";
  window.window.url = "index.html";
  window.window.title = "host test";
  window.window.width = 640;
  window.window.height = 480;
  window.webview.incognito = true;  // nothing of these tests is kept on disk
  config.windows.push_back(window);
  config.assets = std::move(resolver);
  return config;
}

std::string page_with(std::string_view script) {
  // The script is inserted as it is, so a closing script tag inside it would end it early.
  return "<html><body><script>" + std::string(script) + "</script></body></html>";
}

nlohmann::json run_until_results(App& app, std::size_t count, std::function<void(App&)> on_ready) {
  const std::string script =
      "window.results && Object.keys(window.results).length >= " + std::to_string(count) +
      " ? JSON.stringify(window.results) : ''";
  std::string results;
  const int code = run_guarded(app, [&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready)
      return;
    if (on_ready)
      on_ready(a);
    // An empty string arrives JSON-encoded as two quote characters, which means the page is not
    // ready yet.
    poll_script(
        a, "main", script, [](const std::string& r) { return r != "\"\""; },
        [&](const std::string& r) {
          results = r;
          a.request_exit(0);
        });
  });
  EXPECT_EQ(code, 0) << "the page recorded only: " << results;
  // The result is encoded twice: the first parse yields the text made by JSON.stringify, the
  // second the object. Error text fails the first parse without throwing and gives an empty
  // object, as does a poll that timed out on an empty string.
  auto text = nlohmann::json::parse(results, nullptr, false);
  if (!text.is_string() || text.get<std::string>().empty())
    return nlohmann::json::object();
  return nlohmann::json::parse(text.get<std::string>());
}

AssetResolver serving(std::string html) {
  return [html = std::move(html)](std::string_view) -> Result<Asset> {
    return Asset{{html.begin(), html.end()}, "text/html"};
  };
}

}  // namespace velmora::host::testing
