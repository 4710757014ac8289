// The start page in a real window with nothing listening on port 3780: after
// 60 refused attempts it reports the backend offline, and the retry button
// starts the count again. Runs the page's real timings (about 30 s).

#include <gtest/gtest.h>

#include "host/app.h"
#include "shell/config.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

// [status text, its inline colour, the trouble box's display]
const char* kState =
    "(() => { const s = document.getElementById('status-text');"
    " const b = document.getElementById('troubleshoot-box');"
    " return [s.textContent, s.style.color, getComputedStyle(b).display]; })()";

std::string state(const char* text, const char* colour, const char* display) {
  return nlohmann::json::array({text, colour, display}).dump();
}

// Presses the retry button with an observer in place that records every
// status text from then on, so no text can slip between two polls.
const char* kRetryAndRecord =
    "(() => { window.statusTexts = [];"
    " const s = document.getElementById('status-text');"
    " new MutationObserver(() => window.statusTexts.push(s.textContent))"
    "   .observe(s, {childList: true, characterData: true, subtree: true});"
    " document.querySelector('.retry-btn').click(); return true; })()";

// [the first progress text after the retry, or null; the texts before it]
const char* kAfterRetry =
    "(() => { const i = window.statusTexts.findIndex(t => t.startsWith('Initializing'));"
    " return i < 0 ? null : [window.statusTexts[i], window.statusTexts.slice(0, i)]; })()";

TEST(StartPageOffline, SixtyFailuresShowTheOfflineStateAndRetryRestartsTheCount) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  auto app = AppBuilder{}.build(std::move(*config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const std::string offline =
      state("Workstation backend is offline.", "rgb(248, 113, 113)", "block");
  const std::string retrying = state("Retrying engine connection...", "rgb(203, 213, 225)", "none");
  // Five silent failures after the retry, then the sixth: the count restarted at 1.
  const std::string after_retry =
      nlohmann::json::array({"Initializing local database & Calderwick PACS detector (6s)...",
                             nlohmann::json::array({"Retrying engine connection..."})})
          .dump();
  std::string seen_offline, seen_retrying, seen_after_retry;

  const int code = testing::run_guarded(
      **app,
      [&](App& a, const RunEvent& event) {
        if (event.kind != RunEventKind::Ready)
          return;
        testing::poll_script(
            a, "main", kState, [&](const std::string& s) { return s == offline; },
            [&](const std::string& s) {
              seen_offline = s;
              testing::poll_script(
                  a, "main", kRetryAndRecord, [](const std::string& r) { return r == "true"; },
                  [&](const std::string&) {
                    testing::poll_script(
                        a, "main", kState, [](const std::string&) { return true; },
                        [&](const std::string& r) {
                          seen_retrying = r;
                          testing::poll_script(
                              a, "main", kAfterRetry,
                              [](const std::string& t) { return t != "null"; },
                              [&](const std::string& t) {
                                seen_after_retry = t;
                                a.request_exit(0);
                              },
                              15s);
                        });
                  });
            },
            60s);
      },
      90s);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen_offline, offline);
  EXPECT_EQ(seen_retrying, retrying);
  EXPECT_EQ(seen_after_retry, after_retry);
}

}  // namespace
}  // namespace velmora::host
