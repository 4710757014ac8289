/*
 * Appends log lines to one file and keeps what it cannot write for the next call. write_line()
 * queues its line behind any leftover bytes; write_pending_locked() then checks the path, reopens
 * the file if needed, queues a notice of dropped bytes, rotates, ends a torn line and writes until
 * the queue is empty. Methods ending in _locked expect the caller to hold m_mutex. m_pending,
 * m_pending_records and m_front_written change together: the record sizes, less m_front_written,
 * add up to the pending bytes.
 */
#include "logging/file_sink.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "logging/line_format.h"

namespace velmora::logging {

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& folder,
                                                   const std::filesystem::path& file_name) {
  if (auto made = platform::create_directories(folder); !made.has_value()) {
    return fail(fmt::format("the log folder cannot be created: {}", made.error().message));
  }
  std::unique_ptr<FileSink> sink(new FileSink(folder / file_name));
  // Declared after the sink, so a failed create unlocks the mutex before the sink that owns it is
  // destroyed.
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
  m_pending_records.push_back(line.size());
  auto written = write_pending_locked();
  // A successful write leaves the queue empty, so the limit matters only after a failure.
  if (!written.has_value())
    drop_oldest_locked();
  return written;
}

std::size_t FileSink::pending_bytes() {
  const std::lock_guard lock(m_mutex);
  return m_pending.size();
}

Result<void> FileSink::write_pending_locked() {
  close_if_path_moved_locked();
  if (!m_file.is_open()) {
    if (auto opened = open_locked(); !opened.has_value())
      return opened;
  }
  // Queued before the size check, so that the notice counts towards the cap.
  note_dropped_locked();
  // With 39,950 bytes in the file, 50 pending bytes still fit, while 60 make 40,010 and rotate. An
  // empty file is never rotated, which lets an oversized line through.
  if (m_bytes != 0 &&
      m_bytes + (line_feed_due_locked() ? 1 : 0) + m_pending.size() > kMaxLogFileBytes) {
    if (auto rotated = rotate_locked(); !rotated.has_value())
      return rotated;
  }
  if (auto closed = close_open_line_locked(); !closed.has_value())
    return closed;
  while (!m_pending.empty()) {
    auto written = m_file.write(m_pending);
    if (!written.has_value())
      return fail(std::move(written.error()));
    if (*written == 0)
      return fail("write: the log file accepted no bytes");
    // Only what reached the file leaves the pending bytes, so a short write
    // never repeats or loses part of a line.
    m_bytes += *written;
    // Must come before the erase, while the last written byte is still in m_pending; the zero
    // check above keeps the index valid.
    m_line_open = m_pending[*written - 1] != '\n';
    m_pending.erase(0, *written);
    m_front_written += *written;
    // One write may finish several records: with sizes 80 and 50, a write of 100 bytes pops the
    // first and leaves 20 counted against the second.
    while (!m_pending_records.empty() && m_front_written >= m_pending_records.front()) {
      m_front_written -= m_pending_records.front();
      m_pending_records.pop_front();
    }
  }
  return {};
}

// The rest of a record already partly in this file finishes its own line.
bool FileSink::line_feed_due_locked() const {
  return m_line_open && m_front_written == 0;
}

Result<void> FileSink::close_open_line_locked() {
  if (!line_feed_due_locked())
    return {};
  auto written = m_file.write("\n");
  if (!written.has_value())
    return fail(std::move(written.error()));
  if (*written == 0)
    return fail("write: the log file accepted no bytes");
  m_bytes += *written;
  m_line_open = false;
  return {};
}

// One metadata look per line: without it, lines written after the folder
// or file was removed go on into the removed file, and are lost with it.
void FileSink::close_if_path_moved_locked() {
  if (!m_file.is_open())
    return;
  auto now = platform::file_identity(m_path);
  // A failed lookup counts as a moved path too, so the file is then closed and reopened.
  if (now.has_value() && *now == m_identity)
    return;
  m_file.close();
  m_bytes = 0;
}

void FileSink::drop_oldest_locked() {
  while (m_pending.size() > kMaxPendingBytes && !m_pending_records.empty()) {
    const std::size_t record = m_pending_records.front();
    // Only the unwritten part is still in m_pending: an 80-byte record with 30 bytes written
    // loses, and counts, 50.
    const std::size_t unwritten = record - m_front_written;
    m_pending.erase(0, unwritten);
    m_dropped += unwritten;
    m_front_written = 0;
    m_pending_records.pop_front();
  }
}

void FileSink::note_dropped_locked() {
  if (m_dropped == 0)
    return;
  const std::string message = fmt::format(
      "{} bytes of log lines were dropped while the log file could not be written", m_dropped);
  Record record;
  record.level = Level::Warn;
  record.target = "app_lib";
  record.message = message;
  const std::string notice = format_line(record, std::chrono::system_clock::now());
  // Behind the rest of a line already partly in the file, else first.
  if (m_front_written > 0 && !m_pending_records.empty()) {
    const std::size_t rest = m_pending_records.front() - m_front_written;
    m_pending.insert(rest, notice);
    m_pending_records.insert(m_pending_records.begin() + 1, notice.size());
  } else {
    m_pending.insert(0, notice);
    m_pending_records.push_front(notice.size());
  }
  m_dropped = 0;
}

Result<void> FileSink::open_locked() {
  // The folder may have been removed since the last line.
  if (auto made = platform::create_directories(m_path.parent_path()); !made.has_value())
    return made;
  auto file = platform::AppendFile::open(m_path);
  if (!file.has_value())
    return fail(std::move(file.error()));
  auto length = file->length();
  if (!length.has_value())
    return fail(std::move(length.error()));
  auto last = file->last_byte();
  if (!last.has_value())
    return fail(std::move(last.error()));
  auto identity = platform::file_identity(m_path);
  if (!identity.has_value())
    return fail(std::move(identity.error()));
  // Members change only after every step above has succeeded, so a failed open leaves the state as
  // it was.
  m_file = std::move(*file);
  m_identity = *identity;
  m_bytes = *length;
  m_line_open = last->has_value() && **last != '\n';
  return {};
}

Result<void> FileSink::rotate_locked() {
  // If the removal or the reopening fails, the file stays closed and the next line starts with a
  // fresh open.
  m_file.close();
  m_bytes = 0;
  if (auto removed = platform::remove_file(m_path); !removed.has_value())
    return removed;
  return open_locked();
}

}  // namespace velmora::logging
