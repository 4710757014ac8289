#pragma once

// The size-capped log file with keep-one rotation: when the next line would
// take the file past kMaxLogFileBytes, the file is deleted and a new one of
// the same name is started with that line. A line is never split across two
// files; a single line longer than the cap goes whole into an empty file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/sink.h"
#include "platform/file.h"

namespace velmora::logging {

inline constexpr std::uint64_t kMaxLogFileBytes = 40000;

class FileSink final : public Sink {
 public:
  // Creates `folder` with its parents, opens `folder / file_name` for
  // appending (never truncating) and restarts it when already full. Any
  // failure here is returned; later ones are reported per line.
  [[nodiscard]] static Result<std::unique_ptr<FileSink>> create(
      const std::filesystem::path& folder, const std::filesystem::path& file_name);

  // Any thread. Bytes that could not be written, and a file that could not
  // be opened, are retried with the next line, ahead of it.
  [[nodiscard]] Result<void> write_line(std::string_view line) override;

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  explicit FileSink(std::filesystem::path path) : m_path(std::move(path)) {}
  [[nodiscard]] Result<void> open_locked();
  [[nodiscard]] Result<void> rotate_locked();

  const std::filesystem::path m_path;
  // Guards everything below for the whole of one line: pending bytes, the
  // rotation decision, the rotation and the write.
  std::mutex m_mutex;
  platform::AppendFile m_file;
  std::uint64_t m_bytes = 0;  // what the open file holds
  std::string m_pending;      // written ahead of the next line
};

}  // namespace velmora::logging
