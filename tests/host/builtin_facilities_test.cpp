// The shell's own facilities against one real window under a window manager:
// dispatch through App::invoke, replies as the page receives them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host/app.h"
#include "host/asset_origin.h"
#include "host/ui_thread.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

using nlohmann::json;

// Sync commands answer inside the call.
std::string call(App& app, std::string key, json args = json::object()) {
  // This text stays in place if no reply arrives before invoke returns, so a silent command fails
  // the comparison visibly.
  std::string seen = "(no reply)";
  // The callback writes to a local through a reference, so `call` suits only commands that reply
  // before invoke returns.
  app.invoke(Invocation{"main", "main", std::string(kAssetOrigin), std::move(key), std::move(args)},
             [&seen](CommandReply reply) {
               // The prefix lets one string comparison cover both outcomes. std::get throws if a
               // successful reply holds something other than JSON text.
               seen =
                   reply.has_value() ? std::get<JsonText>(*reply).text : "error: " + reply.error();
             });
  return seen;
}

// Calls `key` every 50 ms until its answer satisfies `accept` or 10 s have
// passed, then hands the last answer to `done`. The window manager acts on
// maximise requests after the call returns, and tells the new state before
// the new size.
void poll_call(App& app, std::string key, std::function<bool(const std::string&)> accept,
               std::function<void(const std::string&)> done, int attempts_left = 200) {
  const std::string seen = call(app, key);
  // When the attempts run out, `done` still gets the last answer, although `accept` turned it
  // down. The chain then goes on and the test's comparison shows the wrong state. Starting from
  // 200 there are up to 201 calls with 200 pauses of 50 ms between them, which makes the 10 s.
  if (accept(seen) || attempts_left == 0) {
    done(seen);
    return;
  }
  // The pause runs in spawned work, which leaves the UI thread free to handle the window manager's
  // events. Pausing on the UI thread would hold up the very change being waited for. `app` is
  // captured by reference and must outlive the whole chain.
  app.spawn([&app, key, accept, done, attempts_left] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    post_to_ui([&app, key, accept, done, attempts_left] {
      // Each round starts from a fresh post to the UI thread, so the stack does not grow with the
      // number of attempts.
      poll_call(app, key, accept, done, attempts_left - 1);
    });
  });
}

// Compares the whole reply text, JSON punctuation included. The wanted text is copied into the
// closure because polling goes on after the caller's temporary is gone.
std::function<bool(const std::string&)> equals(std::string wanted) {
  return [wanted](const std::string& seen) { return seen == wanted; };
}

// A resource that reports its own lifetime. The flag is shared with the test, so it can still be
// read once the object has been destroyed.
struct Tracked : Resource {
  explicit Tracked(std::shared_ptr<std::atomic<bool>> alive) : m_alive(std::move(alive)) {
    *m_alive = true;
  }
  ~Tracked() override { *m_alive = false; }
  std::shared_ptr<std::atomic<bool>> m_alive;
};

// `reply` has the form that `call` returns: the JSON text of a success, or "error: " followed by
// the message.
struct Expectation {
  const char* key;
  json args;
  std::string reply;
};

// What the window answers once its page has loaded, before anything changed it.
std::vector<Expectation> settled_window() {
  // Replies are compared as exact text, so key order and number format count: the scale factor is
  // "1.0" when asked for alone but 1 inside a monitor. The point (1919, 1079) is the last pixel of
  // the 1920 x 1080 screen, while x = 1920 is the first column outside it and gives null.
  return {
      {"plugin:app|name", json::object(), R"("HostTest")"},
      {"plugin:app|version", json::object(), R"("0.0.1")"},
      {"plugin:app|identifier", json::object(), R"("com.velmora.host-test")"},
      {"plugin:app|shell_version", json::object(), "\"" VELMORA_PROJECT_VERSION "\""},
      {"plugin:app|bundle_type", json::object(), R"("unknown")"},
      {"plugin:app|supports_multiple_windows", json::object(), "true"},
      {"plugin:app|register_listener",
       {{"event", "exit"}},
       "error: app listeners are not supported by this host"},
      {"plugin:window|title", json::object(), R"("host facilities test")"},
      {"plugin:window|title", {{"label", "main"}}, R"("host facilities test")"},
      {"plugin:window|title", {{"label", "elsewhere"}}, "error: window `elsewhere` not found"},
      {"plugin:window|title",
       {{"label", 5}},
       "error: invalid args `label` for command `title`: invalid type: integer `5`, expected a "
       "string"},
      {"plugin:window|get_all_windows", json::object(), R"(["main"])"},
      {"plugin:window|is_maximized", json::object(), "false"},
      {"plugin:window|is_visible", json::object(), "true"},
      {"plugin:window|is_decorated", json::object(), "true"},
      {"plugin:window|inner_size", json::object(), R"({"width":640,"height":480})"},
      {"plugin:window|scale_factor", json::object(), "1.0"},
      // The test display is Xvfb's one 1920 x 1080 screen.
      {"plugin:window|monitor_from_point",
       {{"x", 1919}, {"y", 1079}},
       R"({"name":"screen","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
       R"("scaleFactor":1})"},
      {"plugin:window|monitor_from_point", {{"x", 1920}, {"y", 0}}, "null"},
      {"plugin:window|activity_name", json::object(),
       "error: `activity_name` is not supported on this platform"},
      {"plugin:webview|get_all_webviews", json::object(),
       R"([{"label":"main","windowLabel":"main"}])"},
      {"plugin:webview|webview_size", json::object(), R"({"width":640,"height":480})"},
      {"plugin:webview|webview_position", json::object(), R"({"x":0,"y":0})"},
      {"plugin:webview|webview_size", {{"label", "gone"}}, "error: web view `gone` not found"},
      {"plugin:image|new", json::object(), "error: this host has no image facility"},
      {"plugin:menu|popup", json::object(), "error: this host has no menu facility"},
      {"plugin:tray|set_icon", json::object(), "error: this host has no tray facility"},
      {"plugin:path|basename", {{"path", "/scans/ct.dcm"}, {"ext", ".dcm"}}, R"("ct")"},
      {"plugin:path|join",
       {{"paths", "a"}},
       "error: invalid args `paths` for command `join`: invalid type: string \"a\", expected a "
       "sequence"},
      {"plugin:path|resolve_directory",
       {{"directory", "Nowhere"}},
       "error: unknown base directory `Nowhere`"},
  };
}

// All steps run as callbacks inside the event loop, each started by the one before: page loaded,
// table of replies, handle closing, maximise, restore, exit. The log is compared only after the
// loop has ended.
TEST(BuiltinFacilities, AnswerAboutTheRealWindowAndItsHandles) {
  // The loader ignores the requested path and gives the same small page for every request.
  AppConfig config = testing::one_window_config([](std::string_view) -> Result<Asset> {
    const std::string html = "<html><body>facilities</body></html>";
    return Asset{{html.begin(), html.end()}, "text/html"};
  });
  config.windows[0].window.title = "host facilities test";
  auto app = AppBuilder{}.build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  // The log and the flag are declared outside the event handler because the polling callbacks use
  // them by reference long after the handler has returned.
  std::vector<std::string> log;
  auto alive = std::make_shared<std::atomic<bool>>(false);

  const int code = testing::run_guarded(**app, [&](App& a, const RunEvent& event) {
    // The chain must start once, so other events are ignored.
    if (event.kind != RunEventKind::Ready)
      return;
    // Ready does not mean that the page has loaded, hence the wait. The script's value arrives as
    // JSON, which is why the compared text contains its own quotes.
    testing::poll_script(
        a, "main", "document.readyState", [](const std::string& s) { return s == "\"complete\""; },
        [&](const std::string&) {
          // This must come before the maximise steps, since the table expects a 640 x 480 window
          // that is not maximised.
          for (const Expectation& e : settled_window())
            EXPECT_EQ(call(a, e.key, e.args), e.reply) << e.key << " " << e.args.dump();

          // A handle is closed once; its object goes with it.
          const Rid rid = a.handle_table("main")->insert(std::make_shared<Tracked>(alive));
          // The test keeps no pointer to the object, only its id, so closing the handle can
          // release the last reference.
          EXPECT_EQ(call(a, "plugin:resources|close", {{"rid", rid}}), "null");
          // The flag starts out false but the constructor sets it to true, so false here means
          // that the destructor has run.
          EXPECT_FALSE(alive->load());
          EXPECT_EQ(call(a, "plugin:resources|close", {{"rid", rid}}),
                    "error: The resource id " + std::to_string(rid) + " is invalid.");
          // This id was never handed out. It is above 2147483647, the largest signed 32-bit value,
          // so the message also shows that a large id does not turn negative on the way.
          EXPECT_EQ(call(a, "plugin:resources|close", {{"rid", 4000000000u}}),
                    "error: The resource id 4000000000 is invalid.");

          EXPECT_EQ(call(a, "plugin:window|internal_toggle_maximize"), "null");
          // The answer is logged whatever it is, so a timeout here leaves "maximized false" in the
          // log.
          poll_call(a, "plugin:window|is_maximized", equals("true"), [&](const std::string& max) {
            log.push_back("maximized " + max);
            // Only the width is tested, because the window's frame and title bar may take some of
            // the screen's height.
            const auto full_width = [](const std::string& size) {
              return size.starts_with(R"({"width":1920,)");
            };
            poll_call(a, "plugin:window|inner_size", full_width, [&](const std::string& size) {
              // Fourteen characters are exactly `{"width":1920,`, which drops the height from the
              // logged text.
              log.push_back("maximized width " + size.substr(0, 14));
              // The second toggle waits until the maximised size has arrived. Sent earlier, it
              // could overlap with the first change and the sizes seen would depend on timing.
              EXPECT_EQ(call(a, "plugin:window|internal_toggle_maximize"), "null");
              poll_call(a, "plugin:window|is_maximized", equals("false"),
                        [&](const std::string& restored) {
                          log.push_back("restored " + restored);
                          poll_call(a, "plugin:window|inner_size",
                                    equals(R"({"width":640,"height":480})"),
                                    [&](const std::string& back) {
                                      // Exit is requested only from this innermost callback, after
                                      // the last log entry, so that no step is cut off.
                                      log.push_back("restored size " + back);
                                      (void)a.request_exit(0);
                                    });
                        });
            });
          });
        });
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"maximized true", R"(maximized width {"width":1920,)",
                                           "restored false",
                                           R"(restored size {"width":640,"height":480})"}));
}

}  // namespace
}  // namespace velmora::host
