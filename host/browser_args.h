#pragma once

// The record keeps the web engine's extra arguments in Chromium's switch
// syntax. WebKitGTK has no command line; this reads the switches so the host
// can set the WebKit settings that correspond to them.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

struct EngineSwitches {
  // --enable-gpu-rasterization: draw with the GPU whenever possible.
  bool gpu_rasterization = false;
  // --enable-accelerated-2d-canvas: GPU-backed 2D canvas.
  bool accelerated_2d_canvas = false;
  // --ignore-gpu-blocklist: keep WebGL on even on blocklisted drivers.
  bool ignore_gpu_blocklist = false;
  // Switches with no WebKitGTK counterpart, as written ("--use-gl=angle").
  std::vector<std::string> without_equivalent;
};

// Splits on white space; tokens that do not start with "--" are kept in
// `without_equivalent` too, so nothing is dropped silently.
[[nodiscard]] EngineSwitches parse_browser_args(std::string_view args);

}  // namespace velmora::host
