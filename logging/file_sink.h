#pragma once

// The size-capped log file with keep-one rotation: when the next line would
// take the file past kMaxLogFileBytes, the file is deleted and a new one of
// the same name is started with that line. A line is never split across two
// files; a single line longer than the cap goes whole into an empty file.
//
// The log folder and file may vanish while the program runs (a clean-up
// tool, a user). Before each line the sink checks that its path still names
// the file it holds open; if not, it reopens the path, recreating the folder.
// Lines that cannot be written are kept for the next attempt, up to
// kMaxPendingBytes; beyond that the oldest whole lines are dropped, and once
// the file takes lines again one WARN line under `app_lib` says how many
// bytes were lost.
//
// A file that ends inside a line (a line torn by a full disk, in this run or
// an earlier one) gets a line feed before the next line, so no line is ever
// glued to the rest of another.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/sink.h"
#include "platform/file.h"
#include "platform/file_identity.h"

namespace velmora::logging {

inline constexpr std::uint64_t kMaxLogFileBytes = 40000;
inline constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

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
  // Bytes kept back for the next attempt. Any thread.
  [[nodiscard]] std::size_t pending_bytes();

 private:
  explicit FileSink(std::filesystem::path path) : m_path(std::move(path)) {}
  [[nodiscard]] Result<void> open_locked();
  [[nodiscard]] Result<void> rotate_locked();
  [[nodiscard]] Result<void> write_pending_locked();
  [[nodiscard]] bool line_feed_due_locked() const;
  [[nodiscard]] Result<void> close_open_line_locked();
  void close_if_path_moved_locked();
  void drop_oldest_locked();
  void note_dropped_locked();

  const std::filesystem::path m_path;
  // Guards everything below for the whole of one line: pending bytes, the
  // rotation decision, the rotation and the write.
  std::mutex m_mutex;
  platform::AppendFile m_file;
  platform::FileIdentity m_identity;  // of the open file, taken when opened
  std::uint64_t m_bytes = 0;          // what the open file holds
  std::string m_pending;              // written ahead of the next line
  // The sizes of the records in m_pending, oldest first, so that dropping
  // never leaves half a record (a message may span several lines).
  std::deque<std::size_t> m_pending_records;
  std::size_t m_front_written = 0;  // of the first record, by a short write
  // The open file ends inside a line: read from the file when it is opened,
  // then kept by every write.
  bool m_line_open = false;
  std::uint64_t m_dropped = 0;  // bytes dropped and not yet told in the file
};

}  // namespace velmora::logging
