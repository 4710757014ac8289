// Helper program for the re-execution test. First run (the mark file does not
// exist yet): writes "first" and starts itself again with its own arguments
// through the restart path, then ends. Second run: appends the arguments it
// received, each in brackets, and ends. On Windows it reads its arguments
// as UTF-16 (wmain), as the program does, so letters beyond ASCII survive.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/restart.h"

namespace {

int run(const std::vector<std::string>& args) {
  const char* mark = std::getenv("VELMORA_REEXEC_MARK");
  if (mark == nullptr)
    return 2;
  if (std::ifstream(mark).good()) {
    std::string line = "second:";
    for (const std::string& arg : args) line += "[" + arg + "]";
    // Written whole, then renamed into place, so the test never reads half.
    const std::string part = std::string(mark) + ".part";
    std::ofstream(part, std::ios::binary) << "first\n" << line << "\n";
    return std::rename(part.c_str(), (std::string(mark) + ".done").c_str()) == 0 ? 0 : 4;
  }
  std::ofstream(mark, std::ios::binary) << "first\n";
  const auto started = velmora::host::restart_process(args);
  return started.has_value() ? 0 : 3;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::u8string text = std::filesystem::path(argv[i]).u8string();
    args.emplace_back(text.begin(), text.end());
  }
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
