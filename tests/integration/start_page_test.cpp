// The program's own record and start page in a real window: the first status
// text, and every path of the asset origin answering with the start page.
// Nothing listens on port 3780 here, so the page stays on its first text for
// its first few polls.

#include <gtest/gtest.h>

#include <thread>

#include "host/app.h"
#include "host/asset_origin.h"
#include "host/ui_thread.h"
#include "shell/config.h"
#include "tests/host/gui_fixture.h"
#include "tests/integration/child.h"

namespace velmora::host {
namespace {

const char* kStatus =
    "(() => { const e = document.getElementById('status-text');"
    " return e ? [document.title, e.textContent] : null; })()";

TEST(StartPage, ShowsItsFirstStatusAndEveryAssetPathServesIt) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  auto app = AppBuilder{}.build(std::move(*config));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  const std::string expected =
      nlohmann::json::array({"Velmora \u2014 Diagnostic Radiology Workstation",
                             "Starting diagnostic workstation engine..."})
          .dump();
  const std::vector<std::string> paths = {"/desktop", "/desktop/", "/studies/42/viewer",
                                          "/index.html/", "/a%20b"};
  std::vector<std::string> seen;
  std::string first;

  std::function<void(App&, std::size_t)> visit = [&](App& a, std::size_t i) {
    if (i == paths.size()) {
      a.request_exit(0);
      return;
    }
    ASSERT_TRUE(a.navigate("main", std::string(kAssetOrigin) + paths[i]).has_value());
    testing::poll_script(
        a, "main", kStatus,
        [&, i](const std::string& text) {
          return text != "null" && a.webview_url("main").ends_with(paths[i]);
        },
        [&, i](const std::string& text) {
          seen.push_back(text);
          visit(a, i + 1);
        });
  };

  const int code = testing::run_guarded(**app, [&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready)
      return;
    testing::poll_script(
        a, "main", kStatus, [](const std::string& text) { return text != "null"; },
        [&](const std::string& text) {
          first = text;
          // Give the page a moment to paint before the picture is taken.
          a.spawn([&a, &visit] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            (void)velmora::testing::command_output(std::string("import -window root '") +
                                                   VELMORA_ARTIFACTS_DIR + "/start-page.png'");
            post_to_ui([&a, &visit] { visit(a, 0); });
          });
        });
  });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(first, expected);
  ASSERT_EQ(seen.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Later polls may have moved the text on; the page itself is what counts.
    EXPECT_TRUE(seen[i].starts_with(expected.substr(0, expected.find(','))))
        << paths[i] << " " << seen[i];
  }
}

}  // namespace
}  // namespace velmora::host
