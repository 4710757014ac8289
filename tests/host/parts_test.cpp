// The host's window-less parts: browser-argument mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/browser_args.h"

namespace velmora::host {
namespace {

// Runs a table of argument strings through parse_browser_args and compares three flags and the
// leftover list with each row. The rows pin down that blanks, tabs and newlines around a switch
// vanish, and that a switch with a value attached sets no flag.
TEST(BrowserArgs, EachSwitchMapsOrIsKeptAsWithoutEquivalent) {
  struct Case {
    const char* args;
    bool gpu, canvas, blocklist;
    // Compared element by element, so order counts: in the first row the leftovers must keep their
    // typed order although --ignore-gpu-blocklist is taken out from between them.
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"--enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist --use-gl=angle "
       "--use-angle=d3d11 --enable-accelerated-2d-canvas",
       true,
       true,
       true,
       {"--enable-zero-copy", "--use-gl=angle", "--use-angle=d3d11"}},
      {"", false, false, false, {}},
      {"  \t--enable-accelerated-2d-canvas\n ", false, true, false, {}},
      // A value is not a bare switch: no silent match on a prefix.
      {"--enable-gpu-rasterization=false stray",
       false,
       false,
       false,
       {"--enable-gpu-rasterization=false", "stray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const EngineSwitches s = parse_browser_args(c.args);
    EXPECT_EQ(s.gpu_rasterization, c.gpu);
    EXPECT_EQ(s.accelerated_2d_canvas, c.canvas);
    EXPECT_EQ(s.ignore_gpu_blocklist, c.blocklist);
    EXPECT_EQ(s.without_equivalent, c.rest);
  }
}

}  // namespace
}  // namespace velmora::host
