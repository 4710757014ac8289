#include "logging/file_sink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/logging/test_support.h"

namespace velmora::logging {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A line of `size` bytes, separator included, whose letter tells lines apart.
std::string line_of(std::size_t size, char letter) {
  return std::string(size - 1, letter) + "\n";
}

struct RotationCase {
  const char* name;
  std::optional<std::size_t> existing;  // bytes already in the file; none: no folder at all
  std::vector<std::size_t> lines;       // sizes of the lines written after set-up
  bool existing_kept;                   // the old bytes still head the file at the end
  std::size_t first_line_kept;          // lines from here on make up the rest of the file
};

TEST(FileSink, RotationKeepsOneFileAndNeverSplitsALine) {
  const std::vector<RotationCase> cases = {
      {"missing folder tree is created with an empty file", std::nullopt, {}, true, 0},
      {"one byte short at set-up is appended to", 39999, {}, true, 0},
      {"one byte short takes a one-byte line", 39999, {1}, true, 0},
      {"one byte short rotates for a two-byte line", 39999, {2}, false, 0},
      {"exactly full at set-up restarts empty", 40000, {}, false, 0},
      {"over full at set-up restarts empty", 40500, {}, false, 0},
      {"ten short fills to exactly the cap, next line starts the new file",
       39990,
       {10, 7},
       false,
       1},
      {"over-long line goes whole into an empty file", 0, {45000}, true, 0},
      {"line after an over-long one rotates", 0, {45000, 3}, false, 1},
      {"line of exactly the cap fits an empty file", 0, {40000}, true, 0},
      {"over-long line rotates a used file and goes whole into the new one",
       100,
       {45000},
       false,
       0},
      {"small lines accumulate without rotating", 100, {30, 40, 50}, true, 0},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const auto folder = temp.path() / "com.velmora.workstation" / "logs";
    std::string existing;
    if (c.existing.has_value()) {
      std::filesystem::create_directories(folder);
      // Whole lines, as an earlier run leaves them.
      existing = *c.existing == 0 ? "" : line_of(*c.existing, 'o');
      write_file(folder / "Velmora.log", existing);
    }

    auto sink = FileSink::create(folder, "Velmora.log");
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      lines.push_back(line_of(c.lines[i], static_cast<char>('a' + i)));
      ASSERT_TRUE((*sink)->write_line(lines.back()).has_value());
    }

    std::string expected = c.existing_kept ? existing : "";
    for (std::size_t i = c.first_line_kept; i < lines.size(); ++i) expected += lines[i];
    ASSERT_TRUE(std::filesystem::exists(folder / "Velmora.log"));
    const std::string actual = read_file(folder / "Velmora.log");
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
    // Keep-one: nothing else ever appears beside the log.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  }
}

// A line torn by a full disk or a crash, in an earlier run or this one, is
// never glued to the next: the next line starts on a line of its own.
TEST(FileSink, AFileEndingInsideALineGetsALineFeedBeforeTheNextLine) {
  struct Case {
    const char* name;
    std::string existing;
    std::vector<std::string> lines;
    std::string expected;
  };
  const std::string torn_near_cap = std::string(39990, 'o');
  const std::vector<Case> cases = {
      {"torn stamp of an earlier run",
       "[2026",
       {"[2026-12-14] a\n", "b\n"},
       "[2026\n[2026-12-14] a\nb\n"},
      {"whole lines stay as they are", "old\n", {"a\n"}, "old\na\n"},
      {"empty file", "", {"a\n"}, "a\n"},
      {"a line written without its separator", "", {"a", "b\n"}, "a\nb\n"},
      // The line feed counts towards the cap: ten bytes left, a ten-byte
      // line no longer fits, and the new file starts with no blank line.
      {"torn near the cap rotates first",
       torn_near_cap,
       {std::string(9, 'a') + "\n"},
       std::string(9, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const auto folder = temp.path() / "logs";
    std::filesystem::create_directories(folder);
    write_file(folder / "Velmora.log", c.existing);
    auto sink = FileSink::create(folder, "Velmora.log");
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    // Set-up alone adds nothing.
    EXPECT_EQ(read_file(folder / "Velmora.log"), c.existing);
    for (const std::string& line : c.lines) ASSERT_TRUE((*sink)->write_line(line).has_value());
    EXPECT_EQ(read_file(folder / "Velmora.log"), c.expected);
  }
}

TEST(FileSink, SetUpFailsWithAClearTextWhenFolderOrFileCannotBeMade) {
  TempDir temp;
  write_file(temp.path() / "plain-file", "x");
  auto blocked_folder = FileSink::create(temp.path() / "plain-file" / "logs", "Velmora.log");
  ASSERT_FALSE(blocked_folder.has_value());
  EXPECT_TRUE(blocked_folder.error().message.starts_with("the log folder cannot be created: "))
      << blocked_folder.error().message;

  std::filesystem::create_directories(temp.path() / "logs" / "Velmora.log");
  auto blocked_file = FileSink::create(temp.path() / "logs", "Velmora.log");
  ASSERT_FALSE(blocked_file.has_value());
  EXPECT_TRUE(blocked_file.error().message.starts_with("the log file cannot be opened: "))
      << blocked_file.error().message;
  EXPECT_NE(blocked_file.error().message.find("Velmora.log"), std::string::npos);
}

TEST(FileSink, WriteFailureOnAFullDeviceIsReturnedNotSwallowed) {
  // /dev/full opens like a file and answers every write with ENOSPC.
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that is always full";
#endif
  auto sink = FileSink::create("/dev", "full");
  ASSERT_TRUE(sink.has_value()) << sink.error().message;
  const auto written = (*sink)->write_line("lost?\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message.find("No space left on device"), std::string::npos)
      << written.error().message;
}

// A regular file where the log folder should be: the folder cannot be made
// again, even by root (whom permission bits do not stop).
void block_folder(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  write_file(folder, "not a folder");
}

TEST(FileSink, FailedReopenKeepsTheLineAndWritesItAheadOfTheNextOnce) {
  if (velmora::logging::testing::runs_under_wine())
    GTEST_SKIP() << "Wine cannot remove a folder that holds an open file";
  TempDir temp;
  const auto folder = temp.path() / "logs";
  auto sink = FileSink::create(folder, "Velmora.log");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->write_line(line_of(40000, 'f')).has_value());

  block_folder(folder);
  const auto lost = (*sink)->write_line("kept\n");
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(lost.error().message.find("Not a directory"), std::string::npos)
      << lost.error().message;
  // Still blocked: open is retried and fails again, bytes still held.
  EXPECT_FALSE((*sink)->write_line("also kept\n").has_value());
  EXPECT_EQ((*sink)->pending_bytes(), std::string("kept\nalso kept\n").size());

  std::filesystem::remove(folder);
  ASSERT_TRUE((*sink)->write_line("next\n").has_value());
  EXPECT_EQ(read_file(folder / "Velmora.log"), "kept\nalso kept\nnext\n");
  ASSERT_TRUE((*sink)->write_line("after\n").has_value());
  EXPECT_EQ(read_file(folder / "Velmora.log"), "kept\nalso kept\nnext\nafter\n");
}

TEST(FileSink, RemovedOrReplacedWhileOpenTheNextLineGoesToARecreatedFile) {
  struct Case {
    const char* name;
    void (*remove)(const std::filesystem::path& root, const std::filesystem::path& file);
    bool old_file_kept;  // the moved-away file still holds the first line
  };
  const Case cases[] = {
      {"file deleted",
       [](const std::filesystem::path&, const std::filesystem::path& file) {
         std::filesystem::remove(file);
       },
       false},
      {"log folder deleted",
       [](const std::filesystem::path&, const std::filesystem::path& file) {
         std::filesystem::remove_all(file.parent_path());
       },
       false},
      {"whole identifier tree deleted",
       [](const std::filesystem::path& root, const std::filesystem::path&) {
         std::filesystem::remove_all(root / "com.velmora.workstation");
       },
       false},
      {"file renamed away",
       [](const std::filesystem::path&, const std::filesystem::path& file) {
         std::filesystem::rename(file, file.parent_path() / "Velmora.old");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (velmora::logging::testing::runs_under_wine() && !c.old_file_kept)
      continue;  // only the rename works on an open file there
    TempDir temp;
    const auto folder = temp.path() / "com.velmora.workstation" / "logs";
    const auto file = folder / "Velmora.log";
    auto sink = FileSink::create(folder, "Velmora.log");
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE((*sink)->write_line("before\n").has_value());

    c.remove(temp.path(), file);
    ASSERT_TRUE((*sink)->write_line("after\n").has_value());
    ASSERT_TRUE((*sink)->write_line("later\n").has_value());
    EXPECT_EQ(read_file(file), "after\nlater\n");
    if (c.old_file_kept) {
      EXPECT_EQ(read_file(folder / "Velmora.old"), "before\n");
    }
  }
}

// The line the sink writes, stamp cut, once the file takes lines again.
std::string dropped_notice(std::size_t bytes) {
  return fmt::format(
      "[app_lib][WARN] {} bytes of log lines were dropped while the log file could not be "
      "written\n",
      bytes);
}

TEST(FileSink, KeptBackLinesAreBoundedOldestDroppedAndTheLossToldOnceWhenWritingWorks) {
  if (velmora::logging::testing::runs_under_wine())
    GTEST_SKIP() << "Wine cannot remove a folder that holds an open file";
  TempDir temp;
  const auto folder = temp.path() / "logs";
  auto sink = FileSink::create(folder, "Velmora.log");
  ASSERT_TRUE(sink.has_value());
  block_folder(folder);

  // Records of 1000 bytes, some spanning two lines of the file, numbered so
  // that the kept ones can be told apart; 1.5 MiB in all.
  std::vector<std::string> records;
  for (std::size_t i = 0; i < 1600; ++i) {
    std::string record = fmt::format("{:06}", i) + (i % 3 == 0 ? "\n" : " ");
    record += std::string(1000 - record.size() - 1, 'r') + "\n";
    records.push_back(record);
    ASSERT_FALSE((*sink)->write_line(record).has_value());
    ASSERT_LE((*sink)->pending_bytes(), kMaxPendingBytes);
  }
  const std::size_t kept = kMaxPendingBytes / 1000;  // whole records only
  EXPECT_EQ((*sink)->pending_bytes(), kept * 1000);

  std::filesystem::remove(folder);
  ASSERT_TRUE((*sink)->write_line("back\n").has_value());
  const std::string text = read_file(folder / "Velmora.log");
  const std::size_t first_end = text.find('\n') + 1;
  EXPECT_EQ(testing::strip_stamps(text.substr(0, first_end)),
            dropped_notice((records.size() - kept) * 1000));
  std::string expected_rest;
  for (std::size_t i = records.size() - kept; i < records.size(); ++i) expected_rest += records[i];
  expected_rest += "back\n";
  EXPECT_TRUE(text.substr(first_end) == expected_rest) << "newest records, whole";

  // Told once: the next lines carry no second notice.
  ASSERT_TRUE((*sink)->write_line("again\n").has_value());
  ASSERT_TRUE((*sink)->write_line("more\n").has_value());
  EXPECT_EQ(read_file(folder / "Velmora.log"), "again\nmore\n");

  // A single line beyond the bound goes too, after the older ones.
  block_folder(folder);
  ASSERT_FALSE((*sink)->write_line("small\n").has_value());
  ASSERT_FALSE((*sink)->write_line(line_of(kMaxPendingBytes + 1, 'h')).has_value());
  EXPECT_EQ((*sink)->pending_bytes(), 0u);
  std::filesystem::remove(folder);
  ASSERT_TRUE((*sink)->write_line("back\n").has_value());
  EXPECT_EQ(testing::strip_stamps(read_file(folder / "Velmora.log")),
            dropped_notice(kMaxPendingBytes + 1 + 6) + "back\n");
}

}  // namespace
}  // namespace velmora::logging
