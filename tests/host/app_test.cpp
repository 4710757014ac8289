// A real App on $DISPLAY: build order, the ready/setup/exit sequence, the
// asset scheme and command dispatch.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "host/app.h"
#include "host/ui_thread.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

using testing::one_window_config;
using testing::poll_script;
using testing::run_guarded;

Asset page_naming(std::string_view path) {
  const std::string html = "<html><body><p id=t>asset:" + std::string(path) + "</p></body></html>";
  return Asset{{html.begin(), html.end()}, "text/html"};
}

AssetResolver counting_resolver(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](std::string_view path) -> Result<Asset> {
    ++*calls;
    return page_naming(path);
  };
}

const char* kParagraph =
    "document.getElementById('t') ? document.getElementById('t').textContent : ''";

TEST(AppBuild, FacilitiesInitialiseInRegistrationOrderAndAFailureStopsTheBuild) {
  struct Case {
    const char* failing;  // facility whose init fails, or null
    std::vector<std::string> expected_inits;
  };
  const Case cases[] = {
      {nullptr, {"log:null", "process:null", "updater:{\"k\":1}"}},
      {"process", {"log:null", "process:null"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inits;
    AppBuilder builder;
    for (const char* name : {"log", "process", "updater"}) {
      builder.facility(
          Facility{.name = name,
                   .commands = {},
                   .init = [&inits, name, failing = c.failing](
                               const AppConfig&, const nlohmann::json& settings) -> Result<void> {
                     inits.push_back(std::string(name) + ":" + settings.dump());
                     if (failing && std::string_view(failing) == name)
                       return fail("disk full");
                     return {};
                   }});
    }
    AppConfig config = one_window_config(counting_resolver(std::make_shared<std::atomic<int>>()));
    config.plugins = {{"updater", {{"k", 1}}}};
    auto app = builder.build(std::move(config));
    EXPECT_EQ(inits, c.expected_inits);
    if (c.failing) {
      ASSERT_FALSE(app.has_value());
      EXPECT_EQ(app.error().message, "failed to initialize plugin `process`: disk full");
    } else {
      EXPECT_TRUE(app.has_value());
    }
  }
}

struct Tracked : Resource {
  explicit Tracked(std::shared_ptr<std::atomic<bool>> alive) : m_alive(std::move(alive)) {
    *m_alive = true;
  }
  ~Tracked() override { *m_alive = false; }
  std::shared_ptr<std::atomic<bool>> m_alive;
};

TEST(AppRun, SetupPrecedesAssetServingAndExitRequestCarriesCodeAndCleansUp) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto alive = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> seen;
  std::string page_text;

  auto app = AppBuilder{}
                 .setup([&](App& a) -> Result<void> {
                   seen.push_back("setup windows=" + std::to_string(a.window_labels().size()) +
                                  " assets=" + std::to_string(calls->load()));
                   // A slow setup: the page must still wait for it.
                   std::this_thread::sleep_for(std::chrono::milliseconds(300));
                   a.handle_table("main")->insert(std::make_shared<Tracked>(alive));
                   return {};
                 })
                 .build(one_window_config(counting_resolver(calls)));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    switch (event.kind) {
      case RunEventKind::Ready:
        seen.push_back("ready");
        poll_script(
            a, "main", kParagraph, [](const std::string& text) { return text != "\"\""; },
            [&a, &page_text](const std::string& text) {
              page_text = text;
              a.request_exit(7);
            });
        break;
      case RunEventKind::ExitRequested:
        seen.push_back("exit-requested " + std::to_string(event.exit_code.value_or(-1)) +
                       " resource=" + (alive->load() ? "alive" : "released"));
        break;
      case RunEventKind::Exit:
        seen.push_back(std::string("exit resource=") + (alive->load() ? "alive" : "released"));
        break;
    }
  });

  EXPECT_EQ(code, 7);
  EXPECT_EQ(page_text, "\"asset:/index.html\"");
  EXPECT_EQ(seen, (std::vector<std::string>{"setup windows=1 assets=0", "ready",
                                            "exit-requested 7 resource=alive",
                                            "exit resource=released"}));
}

// Asks the window manager to close the window titled `title`, as a user does;
// retried while the window is still mapping.
void close_through_window_manager(const std::string& title) {
  const std::string command = "wmctrl -c '" + title + "' 2>/dev/null";
  for (int i = 0; i < 100; ++i) {
    if (std::system(command.c_str()) == 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A window-event listener that writes "close-requested {label}" or
// "destroyed {label}" into `seen`.
WindowEventListener recording_window_events(std::vector<std::string>& seen) {
  return [&seen](App&, const WindowEvent& event) {
    seen.push_back(
        (event.kind == WindowEventKind::CloseRequested ? "close-requested " : "destroyed ") +
        event.window_label);
  };
}

TEST(AppRun, ClosingTheLastWindowEndsTheRunWithCodeZero) {
  std::vector<std::string> seen;
  AppConfig config = one_window_config(counting_resolver(std::make_shared<std::atomic<int>>()));
  config.windows[0].window.title = "host close test";
  auto app = AppBuilder{}.on_window_event(recording_window_events(seen)).build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      a.spawn([] { close_through_window_manager("host close test"); });
    } else if (event.kind == RunEventKind::ExitRequested) {
      seen.push_back("exit-requested " +
                     (event.exit_code ? std::to_string(*event.exit_code) : "none"));
    }
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"close-requested main", "destroyed main",
                                            "exit-requested none"}));
}

TEST(AppRun, AHeldCloseIsToldToThePageAndTheListenersAndTheWindowWaitsForThePage) {
  const char* page = R"(<html><body><script>
    window.closeRequests = [];
    addEventListener("velmora-close-requested", (e) => closeRequests.push(e.detail.window));
  </script></body></html>)";
  AppConfig config = one_window_config([page](std::string_view) -> Result<Asset> {
    const std::string html = page;
    return Asset{{html.begin(), html.end()}, "text/html"};
  });
  config.windows[0].window.title = "host held close test";
  std::vector<std::string> seen;
  auto app = AppBuilder{}.on_window_event(recording_window_events(seen)).build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  std::string told_page;
  std::vector<std::string> windows_while_held;

  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::ExitRequested)
      seen.push_back("exit-requested");
    if (event.kind != RunEventKind::Ready)
      return;
    ASSERT_TRUE(a.hold_close("main", true).has_value());
    EXPECT_FALSE(a.hold_close("nowhere", true).has_value());
    poll_script(
        a, "main", "typeof closeRequests", [](const std::string& t) { return t == "\"object\""; },
        [&](const std::string&) {
          // Two requests, both held: the page hears of each, the window stays.
          a.spawn([&a, &told_page, &windows_while_held] {
            close_through_window_manager("host held close test");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            close_through_window_manager("host held close test");
            post_to_ui([&a, &told_page, &windows_while_held] {
              poll_script(
                  a, "main", "JSON.stringify(closeRequests)",
                  [](const std::string& t) { return t == R"("[\"main\",\"main\"]")"; },
                  [&a, &told_page, &windows_while_held](const std::string& t) {
                    told_page = t;
                    windows_while_held = a.window_labels();
                    // The page's decision: close after all.
                    EXPECT_TRUE(a.close_window("main").has_value());
                  });
            });
          });
        });
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(told_page, R"("[\"main\",\"main\"]")");
  EXPECT_EQ(windows_while_held, std::vector<std::string>{"main"});
  EXPECT_EQ(seen, (std::vector<std::string>{"close-requested main", "close-requested main",
                                            "destroyed main", "exit-requested"}));
}

TEST(AssetScheme, ThePathReachesTheResolverUndecodedAndUnchanged) {
  const char* paths[] = {"/desktop", "/nested/path/", "/a%20b/%2541"};
  std::vector<std::string> pages;
  auto app = AppBuilder{}.build(
      one_window_config(counting_resolver(std::make_shared<std::atomic<int>>())));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  std::function<void(App&, std::size_t)> visit = [&](App& a, std::size_t i) {
    if (i == std::size(paths)) {
      a.request_exit(0);
      return;
    }
    const std::string expected = nlohmann::json(std::string("asset:") + paths[i]).dump();
    ASSERT_TRUE(a.navigate("main", std::string("velmora://localhost") + paths[i]).has_value());
    poll_script(
        a, "main", kParagraph, [expected](const std::string& text) { return text == expected; },
        [&, i](const std::string& text) {
          pages.push_back(text);
          visit(a, i + 1);
        });
  };
  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      visit(a, 0);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pages, (std::vector<std::string>{"\"asset:/desktop\"", "\"asset:/nested/path/\"",
                                             "\"asset:/a%20b/%2541\""}));
}

// The first page travels with the window's navigation; it must still be a
// page of the asset origin, and a reload must find it through the scheme.
TEST(AssetScheme, TheFirstPageHasTheAssetOriginAndReloadsThroughTheScheme) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto app = AppBuilder{}.build(one_window_config(counting_resolver(calls)));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const char* kPageAndOrigin =
      "(document.getElementById('t') ? document.getElementById('t').textContent : '') + ' ' + "
      "window.origin + ' ' + location.href + ' ' + (window.reloaded || 'first')";
  std::vector<std::string> seen;
  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready)
      return;
    poll_script(
        a, "main", kPageAndOrigin,
        [](const std::string& text) { return text.starts_with("\"asset:"); },
        [&](const std::string& first) {
          seen.push_back(first + " calls=" + std::to_string(calls->load()));
          a.evaluate_script("main", "location.reload(); 0", [](Result<std::string>) {});
          poll_script(
              a, "main", kPageAndOrigin,
              [calls](const std::string& text) {
                return calls->load() >= 2 && text.starts_with("\"asset:");
              },
              [&](const std::string& again) {
                seen.push_back(again + " calls=" + std::to_string(calls->load()));
                a.request_exit(0);
              });
        });
  });
  EXPECT_EQ(code, 0);
  const std::string page =
      "\"asset:/index.html velmora://localhost velmora://localhost/index.html first\"";
  EXPECT_EQ(seen, (std::vector<std::string>{page + " calls=1", page + " calls=2"}));
}

// A real allocation no machine can grant (2^60 bytes), as a handler meets
// one reading a file larger than memory.
bool allocate_beyond_memory() {
  void* bytes = ::operator new (std::size_t{1} << 60);
  static void* volatile kept;  // the allocation is used, so it cannot be left out
  kept = bytes;
  ::operator delete(bytes);
  return kept != nullptr;
}

TEST(AppInvoke, CommandsAreFoundByKeyAndAsyncOnesRunOnAWorker) {
  std::mutex mutex;
  bool async_ran_on_ui = true;
  const std::vector<Command> own = {
      {"echo", CommandMode::Sync,
       [](const CommandContext& ctx, const nlohmann::json& args) -> CommandReply {
         return json_text(
             nlohmann::json{{"args", args},
                            {"webview", ctx.webview_label},
                            {"origin", ctx.origin},
                            {"same_table", ctx.handles == ctx.app->handle_table("main")}});
       }},
      {"throws", CommandMode::Sync,
       [](const CommandContext&, const nlohmann::json& args) -> CommandReply {
         return json_text(nlohmann::json(args.at("missing").get<int>()));
       }},
      {"hungry", CommandMode::Sync,
       [](const CommandContext&, const nlohmann::json&) -> CommandReply {
         return json_text(nlohmann::json(allocate_beyond_memory()));
       }},
  };
  auto app =
      AppBuilder{}
          .facility(Facility{
              .name = "updater",
              .commands = {{"check", CommandMode::Async,
                            [&](const CommandContext&, const nlohmann::json&) -> CommandReply {
                              std::lock_guard lock(mutex);
                              async_ran_on_ui = is_ui_thread();
                              return std::unexpected(std::string("offline"));
                            }},
                           {"download", CommandMode::Async,
                            [](const CommandContext&, const nlohmann::json&) -> CommandReply {
                              return json_text(nlohmann::json(allocate_beyond_memory()));
                            }}},
              .init = {}})
          .invoke_handler(own)
          .build(one_window_config(counting_resolver(std::make_shared<std::atomic<int>>())));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  struct Case {
    std::string key, webview, expected;
  };
  const std::vector<Case> cases = {
      {"echo", "main",
       R"({"args":{"n":1},"origin":"velmora://localhost","same_table":true,"webview":"main"})"},
      {"plugin:updater|check", "main", "error: offline"},
      {"check", "main", "error: Command check not found"},
      {"plugin:log|log", "main", "error: Command plugin:log|log not found"},
      {"echo", "other", "error: web view `other` not found"},
      {"throws", "main", "error: "},  // the exception's text follows; checked by prefix
      {"hungry", "main", "error: Out of memory while running command `hungry`"},
      {"plugin:updater|download", "main",
       "error: Out of memory while running command `plugin:updater|download`"},
  };
  std::vector<std::string> replies(cases.size());
  std::vector<bool> replied_on_ui(cases.size());
  std::size_t pending = cases.size();

  const int code = run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready)
      return;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      a.invoke(
          Invocation{"main", cases[i].webview, "velmora://localhost", cases[i].key, {{"n", 1}}},
          [&, i](CommandReply reply) {
            replies[i] =
                reply.has_value() ? std::get<JsonText>(*reply).text : "error: " + reply.error();
            replied_on_ui[i] = is_ui_thread();
            if (--pending == 0)
              a.request_exit(0);
          });
    }
  });

  EXPECT_EQ(code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_TRUE(replied_on_ui[i]);
    if (cases[i].key == "throws") {
      EXPECT_TRUE(replies[i].starts_with("error: ") && replies[i].size() > 7) << replies[i];
    } else {
      EXPECT_EQ(replies[i], cases[i].expected);
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_FALSE(async_ran_on_ui);
}

TEST(PostToUi, ATaskLeftOverFromAnEndedRunNeverRunsInALaterOne) {
  bool stale_ran = false, fresh_ran = false;
  for (int run = 0; run < 2; ++run) {
    AppConfig config = one_window_config(counting_resolver(std::make_shared<std::atomic<int>>()));
    config.windows.clear();
    auto app = AppBuilder{}.build(std::move(config));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    const int code = run_guarded(**app, [&, run](App& a, const RunEvent& event) {
      if (event.kind != RunEventKind::Ready)
        return;
      if (run == 0) {
        // Still queued when this run ends.
        post_to_ui([&stale_ran] { stale_ran = true; });
        a.request_exit(0);
      } else {
        post_to_ui([&a, &fresh_ran] {
          fresh_ran = true;
          a.request_exit(0);
        });
      }
    });
    EXPECT_EQ(code, 0);
  }
  EXPECT_FALSE(stale_ran);
  EXPECT_TRUE(fresh_ran);
}

}  // namespace
}  // namespace velmora::host
