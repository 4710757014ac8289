// A program of the logging tests (Windows): installs the program's log in a
// process of its own, as the shell does at start, with standard output and
// error pointed at files in the C runtime's default (text) mode, as a
// parent's redirection leaves them. Then it logs a multi-line record, fills
// the file, and holds it open without shared deletion (as an editor or a
// virus scanner may) while the next record's rotation fails, so standard
// error gets a report.
//
//   log_child <out> <err> <identifier> <log file>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logging/log.h"
#include "logging/logger.h"

int main(int argc, char** argv) {
  if (argc != 5)
    return 2;
  if (std::freopen(argv[1], "w", stdout) == nullptr ||
      std::freopen(argv[2], "w", stderr) == nullptr) {
    return 3;
  }
  if (!velmora::logging::install_app_logger(argv[3], "Velmora").has_value())
    return 4;
  VLOG_INFO("app_lib", "first\nsecond");
  VLOG_WARN("app_lib", "{}", std::string(40000, 'f'));
  const HANDLE reader =
      CreateFileW(std::filesystem::path(argv[4]).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE)
    return 5;
  VLOG_ERROR("app_lib", "held back");
  CloseHandle(reader);
  VLOG_INFO("app_lib", "after");
  return 0;
}
