#include "tests/integration/viewer_window.h"

#include <httplib.h>

#include <thread>

#include "platform/path_bytes.h"
#include "tests/logging/test_support.h"

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::testing::read_file;

namespace {
const std::string kTitle = "Velmora \u2014 Diagnostic Radiology Workstation";
}  // namespace

ViewerWindow::ViewerWindow(fs::path dir) : m_dir(std::move(dir)) {
  fs::create_directories(m_dir / "data");
  m_backend = std::make_unique<Child>(
      std::vector<std::string>{VELMORA_NODE, VELMORA_VIEWER_BACKEND, VELMORA_DEMO_SERVER},
      std::vector<std::pair<std::string, std::string>>{}, m_dir / "backend.log");
  const std::string up = wait_for(
      [&] {
        return read_file(m_dir / "backend.log").find("listening") != std::string::npos ? "up" : "";
      },
      10s);
  // Without our backend the program would show whatever else listens there.
  if (up.empty())
    return;
  // Under Xvfb the engine's GL-composited frames are not what X hands to a
  // screenshot (it comes out blank); without compositing they are.
  m_program = std::make_unique<Child>(
      std::vector<std::string>{VELMORA_PROGRAM},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (m_dir / "data").string()},
                                                       {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
      m_dir / "program.log");
  m_window = window_titled(kTitle, 20s);
}

std::string ViewerWindow::logs() const {
  return read_file(m_dir / "backend.log") + read_file(m_dir / "program.log");
}

nlohmann::json ViewerWindow::page(const std::string& expression, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", 3780);
  client.set_read_timeout(timeout);
  auto res = client.Post("/probe", expression, "text/javascript");
  if (!res || res->status != 200)
    return {{"error", "no answer from the page"}};
  return nlohmann::json::parse(res->body);
}

std::string ViewerWindow::drop_summary(const std::vector<fs::path>& paths) {
  const auto folder_of = [](const fs::path& p) {
    return platform::lossy_utf8(platform::path_bytes(p.parent_path()));
  };
  std::string common = paths.empty() ? "" : folder_of(paths.front());
  for (const auto& p : paths) {
    const std::string folder = folder_of(p);
    while (!common.empty() && folder != common && !folder.starts_with(common + "/"))
      common.erase(common.rfind('/'));
  }
  return std::to_string(paths.size()) + (paths.size() == 1 ? " file in " : " files in ") +
         (common.empty() ? "/" : common);
}

std::string ViewerWindow::drop_tooltip(const std::vector<fs::path>& paths) {
  std::string lines;
  // The page shows a name that is not UTF-8 with U+FFFD where it is not.
  for (const auto& p : paths)
    lines += (lines.empty() ? "" : "\n") + platform::lossy_utf8(platform::path_bytes(p));
  return lines;
}

std::optional<std::chrono::system_clock::time_point> ViewerWindow::drop(
    const std::vector<fs::path>& paths, const std::function<bool()>& taken) {
  std::vector<std::string> argv = {VELMORA_DROP_SOURCE};
  for (const auto& p : paths) argv.push_back(p.string());
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The page ignores the same drop twice within a second.
    std::this_thread::sleep_for(1100ms);
    Child source(argv, {}, m_dir / "source.log");
    // (No --sync on moves: xdotool would wait for ever on a window or pointer
    // already where it is sent.)
    (void)command_output(
        "timeout 20 xdotool search --sync --name '^velmora drop source$' windowmove 0 0 "
        "windowraise;"
        " sleep 0.5; timeout 20 xdotool mousemove 100 100 sleep 0.2 mousedown 1 sleep 0.2"
        " mousemove 120 120 sleep 0.2 mousemove 300 200 sleep 0.2"
        " mousemove 900 600 sleep 0.3 mousemove 920 610 sleep 0.3");
    // xdotool has sent the release when it returns: the drop's moment, to
    // within the end of its run (it takes some 25 ms, most of it before it
    // sends anything).
    (void)command_output("timeout 20 xdotool mouseup 1");
    const auto released = std::chrono::system_clock::now();
    const bool took = taken();
    source.terminate();
    if (took)
      return released;
  }
  return std::nullopt;
}

}  // namespace velmora::testing
