// Helper program for the re-execution test. First run (the mark file does not
// exist yet): writes "first" and starts itself again with its own arguments
// through the restart path, then ends. Second run: appends the arguments it
// received, each in brackets, and ends.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/restart.h"

int main(int argc, char** argv) {
  const char* mark = std::getenv("VELMORA_REEXEC_MARK");
  if (mark == nullptr)
    return 2;
  if (std::ifstream(mark).good()) {
    std::string line = "second:";
    for (int i = 1; i < argc; ++i) line += "[" + std::string(argv[i]) + "]";
    // Written whole, then renamed into place, so the test never reads half.
    const std::string part = std::string(mark) + ".part";
    std::ofstream(part, std::ios::binary) << "first\n" << line << "\n";
    return std::rename(part.c_str(), (std::string(mark) + ".done").c_str()) == 0 ? 0 : 4;
  }
  std::ofstream(mark, std::ios::binary) << "first\n";
  const auto started =
      velmora::host::restart_process(std::vector<std::string>(argv + 1, argv + argc));
  return started.has_value() ? 0 : 3;
}
