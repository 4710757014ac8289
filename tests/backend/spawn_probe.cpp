// A child program of the backend tests, started through platform::spawn or
// by the supervisor in place of the runtime.
//
//   spawn_probe report <out> <stray> <stray-file> <echo> NAME...
//       writes to <out>: "arg=<echo>", "cwd=<current folder>", "leak=open" or
//       "leak=closed" (whether the descriptor or handle numbered <stray>, open
//       on <stray-file> in the parent, reached this process), then
//       "NAME=value" or "NAME unset" for each NAME
//   spawn_probe sleep <ms>   sleeps, then ends with 0
//   spawn_probe <file>.js    stands in for the runtime: writes "console=" with
//       the number of processes in its console (0: it has none) and
//       "window=yes|no" (whether that console has a window) to
//       $VELMORA_TEST_REPORT, then sleeps for a minute
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Whether `stray` names the file at `path` in this process.
bool same_file_open(const std::string& stray, const fs::path& path) {
  const long long number = std::stoll(stray);
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION held{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number)),
                                  &held)) {
    return false;
  }
  const HANDLE fresh =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION named{};
  const bool read = fresh != INVALID_HANDLE_VALUE && GetFileInformationByHandle(fresh, &named);
  if (fresh != INVALID_HANDLE_VALUE)
    CloseHandle(fresh);
  return read && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
#else
  struct stat held {};
  struct stat named {};
  return fstat(static_cast<int>(number), &held) == 0 && stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
#endif
}

void sleep_ms(long long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const std::string mode = argv[1];
  if (mode == "report" && argc >= 6) {
    std::ofstream out(argv[2], std::ios::binary);
    out << "arg=" << argv[5] << '\n';
    out << "cwd=" << fs::current_path().string() << '\n';
    out << "leak=" << (same_file_open(argv[3], argv[4]) ? "open" : "closed") << '\n';
    for (int i = 6; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      out << argv[i] << (value != nullptr ? "=" + std::string(value) : std::string(" unset"))
          << '\n';
    }
    return out ? 0 : 1;
  }
  if (mode == "sleep" && argc == 3) {
    sleep_ms(std::stoll(argv[2]));
    return 0;
  }
  if (mode.ends_with(".js")) {
    const char* report = std::getenv("VELMORA_TEST_REPORT");
    if (report == nullptr)
      return 2;
    {
#ifdef _WIN32
      DWORD processes[4];
      const DWORD in_console = GetConsoleProcessList(processes, 4);
      const bool window = GetConsoleWindow() != nullptr;
#else
      const unsigned in_console = 0;
      const bool window = false;
#endif
      // Written whole and renamed, so a reader never sees half a report.
      const std::string part = std::string(report) + ".part";
      std::ofstream(part, std::ios::binary)
          << "console=" << in_console << "\nwindow=" << (window ? "yes" : "no") << '\n';
      std::error_code ignored;
      fs::rename(part, report, ignored);
    }
    sleep_ms(60000);
    return 0;
  }
  return 2;
}
