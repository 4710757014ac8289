// A page's request for a new window (a target=_blank link, clicked for real
// with the pointer, since the engine lets only a user's gesture open one):
// never an engine window; web and mail links go to the system browser, the
// rest is refused. The system browser is reached through xdg-open; a script
// of the test's own stands first on PATH and writes down what it was given,
// as no browser can be watched here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "host/app.h"
#include "host/asset_origin.h"
#include "host/ui_thread.h"
#include "tests/host/gui_fixture.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// One link over the whole page; each click takes the next target.
const char* kPage = R"(<html><body style="margin:0">
<a id="link" target="_blank" style="display:block;width:100vw;height:100vh">link</a>
<script>
  const targets = ["https://example.org/guide", "file:///etc/passwd",
                   "mailto:radiology@example.org", "velmora-unknown:x"];
  window.clicks = 0;
  link.href = targets[0];
  link.addEventListener("click", () => {
    window.clicks++;
    setTimeout(() => { link.href = targets[window.clicks] || targets[0]; }, 0);
  });
</script></body></html>)";

constexpr int kClicks = 4;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A recording xdg-open first on PATH, for this process and what it starts.
fs::path record_browser_opens(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened").string()
                        << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  ::setenv("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
  return dir / "opened";
}

TEST(NewWindow, WebAndMailLinksGoToTheSystemBrowserTheRestIsRefusedAndNoWindowOpens) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-new-window-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path opened = record_browser_opens(dir);

  AppConfig config = testing::one_window_config(testing::serving(kPage));
  config.windows[0].window.title = "host new window target";
  auto app = AppBuilder{}.build(std::move(config));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  std::string clicks;
  std::vector<std::string> labels;
  std::string url_after;

  const int code = testing::run_guarded(
      **app,
      [&](App& a, const RunEvent& event) {
        if (event.kind != RunEventKind::Ready)
          return;
        testing::poll_script(
            a, "main", "typeof clicks", [](const std::string& t) { return t == "\"number\""; },
            [&](const std::string&) {
              a.spawn([&a, &clicks, &labels, &url_after] {
                (void)std::system(
                    "xdotool search --name '^host new window target$' windowmove --sync 0 0 "
                    "windowraise; sleep 0.3; xdotool mousemove --sync 200 200");
                for (int i = 0; i < kClicks; ++i) (void)std::system("xdotool click 1; sleep 0.4");
                post_to_ui([&a, &clicks, &labels, &url_after] {
                  testing::poll_script(
                      a, "main", "String(clicks)",
                      [](const std::string& t) { return t == "\"4\""; },
                      [&a, &clicks, &labels, &url_after](const std::string& t) {
                        clicks = t;
                        labels = a.window_labels();
                        url_after = a.webview_url("main");
                        a.request_exit(0);
                      },
                      std::chrono::seconds(10));
                });
              });
            });
      },
      std::chrono::seconds(60));

  EXPECT_EQ(code, 0);
  EXPECT_EQ(clicks, "\"4\"") << "the clicks did not reach the page";
  EXPECT_EQ(labels, std::vector<std::string>{"main"}) << "a window was opened";
  EXPECT_EQ(url_after, std::string(kAssetOrigin) + "/index.html") << "the page itself navigated";
  // xdg-open runs detached: give it a moment to write.
  for (int i = 0; i < 50 && lines_of(opened).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lines_of(opened), (std::vector<std::string>{"https://example.org/guide",
                                                        "mailto:radiology@example.org"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::host
