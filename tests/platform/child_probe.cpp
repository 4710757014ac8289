// A child program for the platform tests, started through platform::spawn.
//
//   child_probe env <out> NAME...  writes "pid=", "cwd=" and "NAME=value" (or
//                                  "NAME unset") lines to <out>
//   child_probe tick <out>         appends a line to <out> every 20 ms, for
//                                  at most a minute
//   child_probe stdio <out> <err>  points standard output and error at the two
//                                  files, then writes two lines to each through
//                                  the platform's stream writers
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define velmora_getpid _getpid
#else
#include <unistd.h>
#define velmora_getpid getpid
#endif

#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string mode = argv[1];
  if (mode == "env") {
    // Written whole and renamed into place, so a reader never sees half.
    const std::string part = std::string(argv[2]) + ".part";
    {
      std::ofstream out(part, std::ios::binary);
      out << "pid=" << velmora_getpid() << '\n';
      out << "cwd=" << std::filesystem::current_path().string() << '\n';
      for (int i = 3; i < argc; ++i) {
        const char* value = std::getenv(argv[i]);
        out << argv[i] << (value != nullptr ? "=" + std::string(value) : std::string(" unset"))
            << '\n';
      }
      if (!out)
        return 1;
    }
    std::error_code error;
    std::filesystem::rename(part, argv[2], error);
    return error ? 1 : 0;
  }
  if (mode == "tick") {
    for (int i = 0; i < 3000; ++i) {
      std::ofstream(argv[2], std::ios::binary | std::ios::app) << "tick\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  if (mode == "stdio" && argc == 4) {
    // freopen gives streams in the C runtime's default (text) mode, as a
    // parent's redirection does.
    if (std::freopen(argv[2], "w", stdout) == nullptr ||
        std::freopen(argv[3], "w", stderr) == nullptr)
      return 1;
    velmora::platform::write_standard_output("first\n");
    velmora::platform::write_standard_output("second\n");
    velmora::platform::write_standard_error("first\n");
    velmora::platform::write_standard_error("second\n");
    return 0;
  }
  return 2;
}
