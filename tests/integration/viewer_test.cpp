// The demo workstation's viewer in the real program: DICOM files shipped
// with pydicom are dragged onto the window from a drag source window (real
// pointer, real X drag and drop), read through the shell, parsed by
// dicom-parser and drawn; what the page shows is compared with what pydicom
// reads from the same files (dicom_expected.py). The page is the demo
// backend's own, served by viewer_backend.js with a probe added through which
// the test reads the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/integration/child.h"
#include "tests/integration/viewer_window.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kFiles = VELMORA_PYDICOM_FILES;

std::string read_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// pydicom's reading of `file`, with its frame `frame` windowed by the file's
// window or by `window` (centre, width).
json expected(const fs::path& file, int frame = 0,
              std::optional<std::pair<double, double>> window = std::nullopt) {
  std::string command = std::string(VELMORA_DEBIAN_PYTHON) + " " + quoted(VELMORA_DICOM_EXPECTED) +
                        " " + quoted(file.string()) + " --frame " + std::to_string(frame);
  if (window) {
    std::ostringstream numbers;
    numbers.precision(17);
    numbers << " --window " << window->first << " " << window->second;
    command += numbers.str();
  }
  return json::parse(command_output(command + " 2>/dev/null"));
}

// How many drawn grey levels differ from pydicom's by more than one step
// (rounding of an exact half may fall either way), and the first that does.
std::string pixel_mismatch(const json& shown, const json& want) {
  if (!shown.contains("grey"))
    return "nothing drawn: " + shown.value("message", std::string());
  const auto& grey = shown["grey"];
  const auto& wanted = want["grey"];
  if (grey.size() != wanted.size())
    return "drew " + std::to_string(grey.size()) + " pixels, not " + std::to_string(wanted.size());
  std::size_t off = 0;
  std::string first;
  for (std::size_t i = 0; i < grey.size(); ++i) {
    if (std::abs(grey[i].get<int>() - wanted[i].get<int>()) > 1) {
      if (!off++)
        first = "pixel " + std::to_string(i) + " is " + grey[i].dump() + ", pydicom says " +
                wanted[i].dump();
    }
  }
  if (shown["mixed"] != 0)
    return shown["mixed"].dump() + " pixels are not opaque grey";
  return off ? std::to_string(off) + " pixels differ; " + first : "";
}

class Viewer : public ::testing::Test {
 protected:
  // One backend and one program window for every case: each case is a drop.
  static void SetUpTestSuite() {
    s_dir = fs::temp_directory_path() / ("velmora-viewer-" + std::to_string(::getpid()));
    fs::remove_all(s_dir);
    fs::create_directories(VELMORA_ARTIFACTS_DIR);
    s_viewer = new ViewerWindow(s_dir);
  }

  static void TearDownTestSuite() {
    delete s_viewer;
    // The engine's page and network processes outlive the program for a
    // moment and may still drop their own files while this walks the folder.
    std::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
      fs::remove_all(s_dir, error);
      if (!error)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void SetUp() override {
    ASSERT_FALSE(s_viewer->window().empty()) << "no program window\n" << s_viewer->logs();
    const json ready = ViewerWindow::page("document.readyState", 40s);
    ASSERT_EQ(ready.value("value", json()), "complete") << ready.dump() << s_viewer->logs();
  }

  static json state() { return ViewerWindow::page("probe.state()").value("value", json::object()); }

  // The viewer's state once it has taken `paths` in: the footer sums them up
  // (its tooltip names each) and the status no longer says it is reading.
  static json state_after_drop(const std::vector<fs::path>& paths) {
    json settled;
    (void)wait_for(
        [&] {
          settled = state();
          const std::string status = settled.value("status", std::string());
          return taken(settled, paths) && !status.starts_with("Read") ? "yes" : "";
        },
        20s);
    return settled;
  }

  static bool taken(const json& shown, const std::vector<fs::path>& paths) {
    return shown.value("droppedPaths", std::string()) == ViewerWindow::drop_tooltip(paths) &&
           shown.value("dropped", std::string()) == ViewerWindow::drop_summary(paths);
  }

  // Drags `paths` from a drag source window onto the program's window with
  // the real pointer, trying again if the gesture was lost; the state after.
  static json drop(const std::vector<fs::path>& paths) {
    json settled;
    (void)s_viewer->drop(paths, [&] {
      settled = state_after_drop(paths);
      return taken(settled, paths);
    });
    return settled;
  }

  // The share of the stage's pixels, as the screen shows them, in the
  // colour of the empty viewer's ring (a dashed light-blue circle; the
  // stage's own dark gradient, its grey text and yellow messages are not).
  static double ring_share(const json& shown) {
    const json& stage = shown["layout"]["stage"];
    const double scale = shown["layout"]["scale"].get<double>();
    const fs::path shot = s_dir / "stage.png";
    (void)command_output("import -window " + s_viewer->window() + " '" + shot.string() + "'");
    const std::string geometry =
        std::to_string(static_cast<int>(stage["width"].get<double>() * scale)) + "x" +
        std::to_string(static_cast<int>(stage["height"].get<double>() * scale)) + "+" +
        std::to_string(static_cast<int>(stage["x"].get<double>() * scale)) + "+" +
        std::to_string(static_cast<int>(stage["y"].get<double>() * scale));
    const std::string share =
        command_output("convert '" + shot.string() + "' -crop " + geometry +
                       " +repage -fx '(b-r>0.2)*(g>0.25)' -format '%[fx:mean]' info:");
    return share.empty() ? -1 : std::stod(share);
  }

  // The canvas centre on the screen: the window's client area is the web view.
  static std::pair<int, int> canvas_centre(const json& shown) {
    const std::string info = command_output("xwininfo -id " + s_viewer->window());
    auto field = [&](const std::string& name) {
      const auto at = info.find(name);
      return at == std::string::npos ? 0 : std::stoi(info.substr(at + name.size()));
    };
    const json& box = shown["box"];
    const double scale = box["scale"].get<double>();
    return {
        field("Absolute upper-left X:") +
            static_cast<int>((box["x"].get<double>() + box["width"].get<double>() / 2) * scale),
        field("Absolute upper-left Y:") +
            static_cast<int>((box["y"].get<double>() + box["height"].get<double>() / 2) * scale)};
  }

  // Turns the mouse wheel over the canvas (button 5 down, 4 up) and waits
  // for the slice number to change.
  static json wheel(const json& shown, bool down) {
    const auto [x, y] = canvas_centre(shown);
    (void)command_output("timeout 20 xdotool mousemove " + std::to_string(x) + " " +
                         std::to_string(y) + " sleep 0.2 click " + (down ? "5" : "4"));
    json now;
    (void)wait_for(
        [&] {
          now = state();
          return now.value("slice", 0) != shown.value("slice", 0) ? "moved" : "";
        },
        5s);
    return now;
  }

  static void expect_shows(const json& shown, const fs::path& file, int frame = 0) {
    SCOPED_TRACE(file.string() + " frame " + std::to_string(frame));
    const json want = expected(file, frame);
    EXPECT_EQ(shown["fields"], want["fields"]);
    ASSERT_TRUE(shown.value("canvasShown", false)) << shown.value("message", std::string());
    EXPECT_EQ(shown["width"].get<int>() * shown["height"].get<int>(),
              static_cast<int>(want["grey"].size()));
    EXPECT_DOUBLE_EQ(shown["centre"].get<double>(), want["window"]["centre"].get<double>());
    EXPECT_DOUBLE_EQ(shown["windowWidth"].get<double>(), want["window"]["width"].get<double>());
    EXPECT_EQ(pixel_mismatch(shown, want), "");
  }

  static inline fs::path s_dir;
  static inline ViewerWindow* s_viewer = nullptr;
};

// The ring that says no study is open is drawn on the empty viewer and
// nowhere else: not under a message, not under an image.
TEST_F(Viewer, TheEmptyViewersRingIsDrawnOnlyWhileNothingElseIs) {
  json shown = state();
  ASSERT_EQ(shown.value("slices", -1), 0) << "the viewer is not empty at the start";
  EXPECT_GT(ring_share(shown), 0.0003) << "the ring is not drawn on the empty viewer";

  const fs::path compressed = kFiles / "MR_small_jp2klossless.dcm";
  shown = drop({compressed});
  ASSERT_NE(shown.value("message", std::string()), "");
  EXPECT_EQ(ring_share(shown), 0.0)
      << "the ring shows under: " << shown.value("message", std::string());
  shown = drop({kFiles / "CT_small.dcm"});
  ASSERT_TRUE(shown.value("canvasShown", false));
  EXPECT_EQ(ring_share(shown), 0.0) << "the ring shows under the image";
}

// One file each: 16-bit signed with a rescale intercept and no window (CT,
// the value range's window), 16-bit signed with a window (MR), the same in
// big-endian order, 12 of 16 bits unsigned with slope and intercept on an
// inverted (MONOCHROME1) image, and 8-bit unsigned in a deflated file.
TEST_F(Viewer, ADroppedImageShowsItsFieldsAndIsDrawnWithItsWindowAsPydicomReadsIt) {
  for (const char* name : {"CT_small.dcm", "MR_small.dcm", "MR_small_bigendian.dcm",
                           "dicomdirtests/77654033/CR1/6154", "image_dfl.dcm"}) {
    SCOPED_TRACE(name);
    const fs::path file = kFiles / name;
    const json shown = drop({file});
    EXPECT_EQ(shown.value("slices", 0), 1)
        << shown.value("status", std::string()) << shown["files"].dump();
    EXPECT_FALSE(shown.value("statusIsError", true)) << shown.value("status", std::string());
    expect_shows(shown, file);
    if (std::string(name) == "CT_small.dcm")
      (void)command_output(std::string("import -window root '") + VELMORA_ARTIFACTS_DIR +
                           "/demo-viewer-ct-slice.png'");
  }
  // The page's other parts still work beside the viewer.
  EXPECT_NE(state().value("facts", std::string()).find(" cores"), std::string::npos);
}

// Dropped out of order, three CT slices (instances 10, 6 and 9) come as a
// stack in instance order, numbers compared as numbers; the wheel moves
// through it, a drag on the image sets one window for every slice, drawn
// with it as pydicom's values windowed the same way.
TEST_F(Viewer, FilesDroppedTogetherAreAStackInInstanceOrderThatTheWheelScrollsAndADragWindows) {
  const fs::path series = kFiles / "dicomdirtests/98892001/CT5N";
  const fs::path tenth = series / "3353", sixth = series / "2062", ninth = series / "3023";
  json shown = drop({tenth, sixth, ninth});
  ASSERT_EQ(shown.value("slices", 0), 3) << shown.dump().substr(0, 2000);
  EXPECT_EQ(shown.value("slice", 0), 1);
  expect_shows(shown, sixth);
  // The series is one entry of the list, which follows the slice on screen.
  const auto entry = [](const json& now) {
    return now["files"].size() == 1 ? now["files"][0]["text"].get<std::string>()
                                    : now["files"].dump();
  };
  EXPECT_TRUE(entry(shown).ends_with("CT, 3 slices \u2022 slice 1 on screen")) << entry(shown);

  shown = wheel(shown, true);
  EXPECT_EQ(shown.value("slice", 0), 2);
  expect_shows(shown, ninth);
  EXPECT_TRUE(entry(shown).ends_with("CT, 3 slices \u2022 slice 2 on screen")) << entry(shown);
  shown = wheel(shown, true);
  EXPECT_EQ(shown.value("slice", 0), 3);
  expect_shows(shown, tenth);
  shown = wheel(shown, false);
  ASSERT_EQ(shown.value("slice", 0), 2);

  const double centre = shown["centre"].get<double>(), width = shown["windowWidth"].get<double>();
  const auto [x, y] = canvas_centre(shown);
  (void)command_output("timeout 20 xdotool mousemove " + std::to_string(x) + " " +
                       std::to_string(y) + " sleep 0.2 mousedown 1 sleep 0.2 mousemove " +
                       std::to_string(x + 30) + " " + std::to_string(y + 10) +
                       " sleep 0.2 mousemove " + std::to_string(x + 60) + " " +
                       std::to_string(y + 20) + " sleep 0.3 mouseup 1");
  json dragged;
  (void)wait_for(
      [&] {
        dragged = state();
        return dragged.value("windowWidth", width) != width ? "dragged" : "";
      },
      5s);
  // Right widens the window, down raises its centre.
  EXPECT_GT(dragged.value("windowWidth", 0.0), width);
  EXPECT_GT(dragged.value("centre", 0.0), centre);
  const std::pair<double, double> window{dragged["centre"].get<double>(),
                                         dragged["windowWidth"].get<double>()};
  EXPECT_EQ(pixel_mismatch(dragged, expected(ninth, 0, window)), "");
  const json next = wheel(dragged, true);
  EXPECT_EQ(next.value("slice", 0), 3);
  EXPECT_EQ(pixel_mismatch(next, expected(tenth, 0, window)), "");
}

// A multi-frame file (RT dose, 32-bit, 15 frames) is a stack of its frames.
TEST_F(Viewer, AMultiFrameFileIsAStackOfItsFrames) {
  const fs::path file = kFiles / "rtdose.dcm";
  json shown = drop({file});
  ASSERT_EQ(shown.value("slices", 0), 15) << shown.value("status", std::string());
  expect_shows(shown, file, 0);
  shown = wheel(shown, true);
  EXPECT_EQ(shown.value("slice", 0), 2);
  expect_shows(shown, file, 1);
}

// What the demo cannot draw says so, and a drop with nothing DICOM in it
// leaves the image on screen where it was.
TEST_F(Viewer, FilesTheDemoDoesNotDrawSayWhyAndLoseNothing) {
  const fs::path compressed = kFiles / "MR_small_jp2klossless.dcm";
  json shown = drop({compressed});
  EXPECT_EQ(shown["fields"], expected(compressed)["fields"]);
  EXPECT_FALSE(shown.value("canvasShown", true));
  EXPECT_NE(shown.value("message", std::string()).find("Not drawn by the demo: JPEG 2000"),
            std::string::npos)
      << shown.value("message", std::string());

  const fs::path text = kFiles / "README.txt";
  const fs::path mr = kFiles / "MR_small.dcm";
  shown = drop({text, mr});
  expect_shows(shown, mr);
  // The series on screen, then the file that could not be read.
  ASSERT_EQ(shown["files"].size(), 2u) << shown.dump().substr(0, 2000);
  EXPECT_FALSE(shown["files"][0]["error"].get<bool>());
  EXPECT_EQ(shown["files"][1]["text"], "README.txt: not a DICOM file (no DICM marker at byte 128)");
  EXPECT_TRUE(shown["files"][1]["error"].get<bool>());

  shown = drop({text});
  EXPECT_EQ(shown.value("status", std::string()),
            "The dropped file could not be shown (see below).");
  EXPECT_TRUE(shown.value("statusIsError", false));
  expect_shows(shown, mr);
}

// Many files take no room from the image: it is as tall with 70 files
// dropped as with one, at least half the window's height, and the update
// card stays uncovered.
TEST_F(Viewer, TheImageKeepsItsHeightHoweverManyFilesAreDropped) {
  std::vector<fs::path> many;
  for (const auto& entry : fs::recursive_directory_iterator(kFiles)) {
    if (entry.is_regular_file())
      many.push_back(entry.path());
  }
  std::sort(many.begin(), many.end());
  ASSERT_GE(many.size(), 70u);
  many.resize(70);

  const json one = drop({kFiles / "CT_small.dcm"});
  ASSERT_TRUE(one.value("canvasShown", false)) << one.value("status", std::string());
  const json seventy = drop(many);
  ASSERT_TRUE(taken(seventy, many)) << seventy.value("dropped", std::string());
  for (const json* shown : {&one, &seventy}) {
    const json& layout = (*shown)["layout"];
    SCOPED_TRACE(layout.dump());
    EXPECT_GE(layout["stage"]["height"].get<double>(), layout["innerHeight"].get<double>() / 2);
    EXPECT_LE(layout["main"]["bottom"].get<double>(), layout["footer"]["y"].get<double>() + 0.5);
    EXPECT_TRUE(layout["updateButtonOnTop"].get<bool>());
  }
  EXPECT_EQ(seventy["layout"]["stage"]["height"], one["layout"]["stage"]["height"]);
  EXPECT_EQ(seventy.value("dropped", std::string()).rfind("70 files in ", 0), 0u);
}

// A name that is not UTF-8 (a Latin-1 "é") is opened as it is: the page gets
// it in a form it hands back unchanged. The file is a link to a sample.
TEST_F(Viewer, AFileWhoseNameIsNotUtf8IsOpened) {
  const fs::path dir = s_dir / "latin1";
  fs::create_directories(dir);
  const fs::path link = dir / std::string("caf\xE9.dcm");
  fs::create_symlink(kFiles / "MR_small.dcm", link);
  const json shown = drop({link});
  EXPECT_FALSE(shown.value("statusIsError", true))
      << shown.value("status", std::string()) << shown["files"].dump();
  expect_shows(shown, kFiles / "MR_small.dcm");
  EXPECT_NE(shown.value("position", std::string()).find("caf\uFFFD.dcm"), std::string::npos)
      << shown.value("position", std::string());
}

// Sends the window's page to `origin` + `path` and waits until the page
// there has loaded (its probe answers from that origin).
bool navigate(const std::string& origin, const std::string& path) {
  (void)ViewerWindow::page("setTimeout(() => location.assign('" + origin + path + "'), 100), 1");
  return !wait_for(
              [&] {
                const json at =
                    ViewerWindow::page("location.origin + ' ' + document.readyState", 5s);
                return at.value("value", std::string()) == origin + " complete" ? "yes" : "";
              },
              20s)
              .empty();
}

// A page of another origin shown in the window gets no drop: a dropped
// file's full path is the user's.
TEST_F(Viewer, APageOfAnotherOriginGetsNoDrop) {
  const auto refusals = [] {
    // The program's output, and its log file in case it writes there alone.
    const std::string log =
        read_file_text(s_dir / "program.log") +
        read_file_text(s_dir / "data" / "com.velmora.workstation" / "logs" / "Velmora.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("were not handed to it"); at != std::string::npos;
         at = log.find("were not handed to it", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(navigate("http://127.0.0.1:3782", "/remote")) << s_viewer->logs();
  const std::size_t before = refusals();
  const auto released = s_viewer->drop({kFiles / "CT_small.dcm"}, [&] {
    return !wait_for([&] { return refusals() > before ? "yes" : ""; }, 5s).empty();
  });
  EXPECT_TRUE(released.has_value()) << "the drop was never refused\n" << s_viewer->logs();
  EXPECT_EQ(ViewerWindow::page("JSON.stringify(remoteDrops)").value("value", json()), "[]");

  // Back on the program's own page, drops arrive again.
  ASSERT_TRUE(navigate("http://127.0.0.1:3780", "/desktop")) << s_viewer->logs();
  expect_shows(drop({kFiles / "CT_small.dcm"}), kFiles / "CT_small.dcm");
}

}  // namespace
}  // namespace velmora::testing
