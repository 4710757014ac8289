// From a file drop to the first drawn slice in the demo workstation's viewer,
// in the real program's window: files made here (bench/viewer/make_stack.py,
// 512 x 512 16-bit CT slices of 0.5 MB, uncompressed) are dragged onto the
// window from a drag source window with the real pointer, as the viewer's
// window test drops them (tests/integration/viewer_window.h), for
//
//   (a) one file
//   (b) a stack of 100 files with instance numbers, dropped at once
//
// Times, each from the moment the button is let go (the wall clock here,
// once xdotool has sent the release):
//   - the page's drop event (velmora-drag-drop)
//   - the first drawn slice: the viewer's canvas holds the slice's pixels
//     (the bench wraps the page's CanvasRenderingContext2D.putImageData and
//     stamps the first call on the viewer's canvas after the drop event, once
//     it returns, with performance.timeOrigin + performance.now(); the
//     product has nothing of the bench's)
//   - the whole stack shown (the viewer's status gives the slice count)
// Medians with min and max over the counted rounds, after one warm-up round,
// and the load average before and after each case.
//
// usage (needs $DISPLAY, a window manager, a free port 3780 and Debian's
// python3-pydicom):
//   flock /tmp/velmora-port-3780.lock xvfb-run -a -s "-screen 0 1920x1080x24"
//     sh -c 'openbox & build/bench/viewer/velmora_viewer_bench [rounds=5] [files=100]'

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bridge/page_run.h"
#include "tests/integration/viewer_window.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::ViewerWindow;
using namespace std::chrono_literals;

// Installed before each drop. The drop event's listener and the canvas's
// stamp are added once and stamp whichever round is armed: the first slice is
// drawn when the viewer's putImageData on its canvas returns.
constexpr const char* kArm = R"((() => {
  const now = () => performance.timeOrigin + performance.now();
  const mark = window.benchMark = {};
  const stage = document.getElementById("viewer-stage");
  const canvas = document.getElementById("viewer-canvas");
  const status = document.getElementById("drop-info");
  if (!window.benchStamps) {
    window.benchStamps = true;
    addEventListener("velmora-drag-drop", () => {
      if (window.benchMark.dropEvent === undefined) window.benchMark.dropEvent = now();
    });
    const put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function (...args) {
      put.apply(this, args);
      const mark = window.benchMark;
      if (this.canvas === canvas && mark.dropEvent !== undefined && mark.drawn === undefined) {
        mark.drawn = now();
        mark.slicesThen = Number(stage.dataset.slices);
        mark.canvas = canvas.width + "x" + canvas.height;
      }
    };
  }
  const seen = new MutationObserver(() => {
    if (mark.whole === undefined && /^\d+ slices? from/.test(status.textContent)) {
      mark.whole = now();
      mark.slices = Number(stage.dataset.slices);
      seen.disconnect();
    }
  });
  seen.observe(status, { childList: true, characterData: true, subtree: true });
  return 1;
})())";

struct Round {
  double to_event_ms = 0;
  double to_drawn_ms = 0;
  double to_whole_ms = 0;
  int slices_when_drawn = 0;
};

void print_times(const char* label, const std::vector<double>& values) {
  std::printf("  %-40s %7.0f  (min %.0f, max %.0f)  [%s]\n", label, velmora::bench::median(values),
              *std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()),
              velmora::bench::listed(values).c_str());
}

// Drops `paths`, waits for the viewer to show them all; the round's times,
// or why there are none.
std::string drop_once(ViewerWindow& viewer, const std::vector<fs::path>& paths, Round& round) {
  const json armed = ViewerWindow::page(kArm);
  if (armed.value("value", 0) != 1)
    return "the page could not be prepared: " + armed.dump();
  const std::string names = ViewerWindow::drop_tooltip(paths);
  json mark;
  const auto released = viewer.drop(paths, [&] {
    const std::string dropped = velmora::testing::wait_for(
        [&] {
          const json now = ViewerWindow::page("document.getElementById('dropped').title");
          return now.value("value", std::string()) == names ? "yes" : "";
        },
        10s);
    // A try the page did not take may still reach it later: the next try
    // starts with fresh marks, and the page's newer drop supersedes it.
    if (dropped.empty()) {
      (void)ViewerWindow::page(kArm);
      return false;
    }
    (void)velmora::testing::wait_for(
        [&] {
          mark = ViewerWindow::page("window.benchMark").value("value", json::object());
          return mark.contains("whole") ? "yes" : "";
        },
        120s);
    return true;
  });
  if (!released)
    return "the drop did not reach the page";
  if (!mark.contains("whole") || !mark.contains("drawn") || !mark.contains("dropEvent"))
    return "the viewer did not show the files: " + mark.dump();
  if (mark.value("slices", 0) != static_cast<int>(paths.size()) ||
      mark.value("canvas", std::string()) != "512x512")
    return "the viewer shows " + mark.dump() + " for " + std::to_string(paths.size()) + " files";
  const double at = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            released->time_since_epoch())
                                            .count()) /
                    1000.0;
  round.to_event_ms = mark["dropEvent"].get<double>() - at;
  round.to_drawn_ms = mark["drawn"].get<double>() - at;
  round.to_whole_ms = mark["whole"].get<double>() - at;
  round.slices_when_drawn = mark.value("slicesThen", 0);
  if (round.to_event_ms < 0)
    return "the page's marks come before the drop: " + mark.dump();
  return "";
}

std::vector<fs::path> make_stack(const fs::path& folder, int count) {
  const std::string command =
      fmt::format("{} {} {} {}", VELMORA_DEBIAN_PYTHON, VELMORA_MAKE_STACK, folder.string(), count);
  std::vector<fs::path> paths;
  if (std::system(command.c_str()) != 0)
    return paths;
  for (int i = 1; i <= count; ++i) paths.push_back(folder / fmt::format("slice-{:03d}.dcm", i));
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int stack_files = argc > 2 ? std::max(2, std::atoi(argv[2])) : 100;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("velmora-viewer-bench-{}", ::getpid());
  fs::remove_all(dir);
  struct Case {
    std::string title;
    std::vector<fs::path> paths;
  };
  const std::vector<Case> cases = {
      {"one file", make_stack(dir / "one", 1)},
      {fmt::format("a stack of {} files dropped at once", stack_files),
       make_stack(dir / "stack", stack_files)},
  };
  if (cases[0].paths.empty() || cases[1].paths.empty()) {
    std::fprintf(stderr, "could not write the DICOM files (python3-pydicom)\n");
    fs::remove_all(dir);
    return 1;
  }

  int status = 0;
  {
    ViewerWindow viewer(dir / "run");
    const json ready = ViewerWindow::page("document.readyState", 40s);
    if (viewer.window().empty() || ready.value("value", json()) != "complete") {
      std::fprintf(stderr, "no workstation page in a program window: %s\n%s\n",
                   ready.dump().c_str(), viewer.logs().c_str());
      fs::remove_all(dir);
      return 1;
    }
    // The viewer's window sets the mode: compositing off, as without a display.
    std::printf(
        "Demo viewer: file drop to first drawn slice, real program window, "
        "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)\n");
    std::printf("512 x 512 16-bit CT slices, %ju bytes a file; %d rounds after one warm-up; ms\n",
                static_cast<std::uintmax_t>(fs::file_size(cases[0].paths[0])), rounds);
    for (const auto& c : cases) {
      const std::string load_before = velmora::bench::load_average();
      std::vector<double> to_event, to_drawn, to_whole;
      std::vector<int> slices_when_drawn;
      for (int r = 0; r <= rounds && status == 0; ++r) {
        Round round;
        if (const std::string why = drop_once(viewer, c.paths, round); !why.empty()) {
          std::fprintf(stderr, "%s: %s\n%s\n", c.title.c_str(), why.c_str(), viewer.logs().c_str());
          status = 1;
          break;
        }
        if (r == 0)
          continue;
        to_event.push_back(round.to_event_ms);
        to_drawn.push_back(round.to_drawn_ms);
        to_whole.push_back(round.to_whole_ms);
        slices_when_drawn.push_back(round.slices_when_drawn);
      }
      if (status != 0)
        break;
      std::printf("\n%s\n", c.title.c_str());
      print_times("drop -> the page's drop event", to_event);
      print_times("drop -> first drawn slice", to_drawn);
      if (c.paths.size() > 1) {
        print_times("drop -> whole stack shown", to_whole);
        std::string listed;
        for (int n : slices_when_drawn) listed += fmt::format("{}{}", listed.empty() ? "" : " ", n);
        std::printf("  slices in the stack when the first was drawn: [%s]\n", listed.c_str());
      }
      std::printf("  load average before: %s, after: %s\n", load_before.c_str(),
                  velmora::bench::load_average().c_str());
    }
  }
  fs::remove_all(dir);
  return status;
}
