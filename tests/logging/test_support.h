#pragma once

// Helpers shared by the logging tests: a scratch folder removed afterwards,
// whole-file reads and a real stdout + file dispatcher. Tests may use POSIX
// directly.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logging/dispatcher.h"
#include "logging/file_sink.h"

namespace velmora::logging::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
      m_path = pattern;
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
