/*
 * Sorts a line of engine switches into three flags and a list of leftovers, in one pass from left
 * to right.
 */
#include "host/browser_args.h"

namespace velmora::host {

EngineSwitches parse_browser_args(std::string_view args) {
  EngineSwitches switches;
  std::size_t pos = 0;
  while (pos < args.size()) {
    const std::size_t begin = args.find_first_not_of(" \t\r\n", pos);
    if (begin == std::string_view::npos)
      break;
    // The last token may have no white space after it: the search then gives npos, which min cuts
    // to the text's length.
    const std::size_t end = std::min(args.find_first_of(" \t\r\n", begin), args.size());
    const std::string_view token = args.substr(begin, end - begin);
    pos = end;
    if (token == "--enable-gpu-rasterization") {
      switches.gpu_rasterization = true;
    } else if (token == "--enable-accelerated-2d-canvas") {
      switches.accelerated_2d_canvas = true;
    } else if (token == "--ignore-gpu-blocklist") {
      switches.ignore_gpu_blocklist = true;
    } else {
      switches.without_equivalent.emplace_back(token);
    }
  }
  return switches;
}

}  // namespace velmora::host
