// Reading release manifests with many members: the time to read a manifest
// of N members (the updater's reader, then the manifest reader), beside the
// library's own ordered reader, which looks every name up by scanning, and
// its unordered reader (members in a std::map), the floor for keeping them.
//
//   build/bench/update/manifest_bench [members ...]   (default: 20000 80000 300000)
//
// The library's reader is run only up to 80,000 members: beyond that it takes
// minutes. 300,000 members is about what the 4 MiB manifest limit allows.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/json_input.h"
#include "update/manifest.h"
#include "update/ordered_json.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string manifest_with(int members) {
  std::string text = R"({"version":"1.2.0","url":"https://dl.example/a","signature":"S")";
  for (int i = 0; i < members; ++i) text += fmt::format(R"(,"m{:06}":0)", members - i);
  return text + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty())
    sizes = {20000, 80000, 300000};

  fmt::print("{:>9} {:>6} {:>11} {:>13} {:>15} {:>15}\n", "members", "MiB", "reader (s)",
             "manifest (s)", "unordered (s)", "library's (s)");
  for (const int members : sizes) {
    const std::string text = manifest_with(members);
    auto start = Clock::now();
    auto value = velmora::update::read_ordered_json(text);
    const double read = seconds_since(start);
    if (!value.has_value()) {
      fmt::print(stderr, "not read: {}\n", value.error().message);
      return 1;
    }
    start = Clock::now();
    auto manifest = velmora::update::read_manifest(*value);
    const double interpreted = seconds_since(start);
    if (!manifest.has_value()) {
      fmt::print(stderr, "not a manifest: {}\n", manifest.error().message);
      return 1;
    }
    start = Clock::now();
    const bool unordered = velmora::host::parse_json(text).has_value();
    const double floor = seconds_since(start);
    if (!unordered)
      return 1;
    std::string library = "(minutes)";
    if (members <= 80000) {
      start = Clock::now();
      auto reference = velmora::host::parse_ordered_json(text);
      library = fmt::format("{:.3f}", seconds_since(start));
      if (!reference.has_value() || *reference != *value) {
        fmt::print(stderr, "the two readers differ\n");
        return 1;
      }
    }
    fmt::print("{:>9} {:>6.2f} {:>11.3f} {:>13.3f} {:>15.3f} {:>15}\n", members,
               static_cast<double>(text.size()) / (1 << 20), read, interpreted, floor, library);
  }
  return 0;
}
