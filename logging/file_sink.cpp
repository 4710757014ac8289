#include "logging/file_sink.h"

#include <fmt/format.h>

namespace velmora::logging {

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& folder,
                                                   const std::filesystem::path& file_name) {
  if (auto made = platform::create_directories(folder); !made.has_value()) {
    return fail(fmt::format("the log folder cannot be created: {}", made.error().message));
  }
  std::unique_ptr<FileSink> sink(new FileSink(folder / file_name));
  const std::lock_guard lock(sink->m_mutex);
  if (auto opened = sink->open_locked(); !opened.has_value()) {
    return fail(fmt::format("the log file cannot be opened: {}", opened.error().message));
  }
  if (sink->m_bytes >= kMaxLogFileBytes) {
    if (auto rotated = sink->rotate_locked(); !rotated.has_value()) {
      return fail(
          fmt::format("the full log file cannot be restarted: {}", rotated.error().message));
    }
  }
  return sink;
}

Result<void> FileSink::write_line(std::string_view line) {
  const std::lock_guard lock(m_mutex);
  m_pending.append(line);
  if (!m_file.is_open()) {
    if (auto opened = open_locked(); !opened.has_value())
      return opened;
  }
  if (m_bytes != 0 && m_bytes + m_pending.size() > kMaxLogFileBytes) {
    if (auto rotated = rotate_locked(); !rotated.has_value())
      return rotated;
  }
  while (!m_pending.empty()) {
    auto written = m_file.write(m_pending);
    if (!written.has_value())
      return fail(std::move(written.error()));
    if (*written == 0)
      return fail("write: the log file accepted no bytes");
    // Only what reached the file leaves the pending bytes, so a short write
    // never repeats or loses part of a line.
    m_bytes += *written;
    m_pending.erase(0, *written);
  }
  return {};
}

Result<void> FileSink::open_locked() {
  auto file = platform::AppendFile::open(m_path);
  if (!file.has_value())
    return fail(std::move(file.error()));
  auto length = file->length();
  if (!length.has_value())
    return fail(std::move(length.error()));
  m_file = std::move(*file);
  m_bytes = *length;
  return {};
}

Result<void> FileSink::rotate_locked() {
  m_file.close();
  m_bytes = 0;
  if (auto removed = platform::remove_file(m_path); !removed.has_value())
    return removed;
  return open_locked();
}

}  // namespace velmora::logging
