#pragma once

// Helpers shared by the logging tests: a scratch folder removed afterwards,
// whole-file reads and a real stdout + file dispatcher. Tests may use POSIX
// directly.

#include <stdlib.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOGDI
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging/dispatcher.h"
#include "logging/file_sink.h"
#include "tests/wine.h"

namespace velmora::logging::testing {

class TempDir {
 public:
  TempDir() {
    // A fresh random name until one is free; create_directory says whether
    // it made the folder (mkdtemp is not on every platform).
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      const auto candidate =
          std::filesystem::temp_directory_path() / ("velmora-log-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error))
        m_path = candidate;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!m_path.empty())
      std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Wine keeps the name of a deleted file until its last handle closes, and so
// its folder, as Windows did before Windows 10 deleted with POSIX semantics;
// cases that remove the open log from under the sink cannot run there.
using velmora::test_env::runs_under_wine;

// gtest's capture puts a file of its own behind the stream, and on Windows
// in the C runtime's text mode, which would write LF as CR LF. The program
// sets its standard streams to binary once, at their first use; a fresh
// process shows that (install_test.cpp), and each capture is set the same way
// here.
inline void capture_stdout() {
  ::testing::internal::CaptureStdout();
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

inline void capture_stderr() {
  ::testing::internal::CaptureStderr();
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Standard output first, then Velmora.log in `folder`, as the program has it.
inline std::unique_ptr<Dispatcher> make_app_dispatcher(const std::filesystem::path& folder) {
  auto file_sink = FileSink::create(folder, "Velmora.log");
  if (!file_sink.has_value())
    return nullptr;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<StdoutSink>());
  sinks.push_back(std::move(*file_sink));
  return std::make_unique<Dispatcher>(Level::Info, std::move(sinks));
}

// The text with the "[YYYY-MM-DD][HH:MM:SS]" stamp cut from each line that
// starts with one; lines without a stamp stay as they are.
inline std::string strip_stamps(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])",
                                std::regex::ECMAScript | std::regex::multiline);
  return std::regex_replace(text, stamp, "");
}

inline Record record(Level level, std::string_view target, std::string_view message) {
  Record result;
  result.level = level;
  result.target = target;
  result.message = message;
  return result;
}

}  // namespace velmora::logging::testing
