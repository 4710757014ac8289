#include "logging/dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/logging/test_support.h"

namespace velmora::logging {
namespace {

using testing::make_app_dispatcher;
using testing::read_file;
using testing::record;
using testing::TempDir;

constexpr std::size_t kStampLength = std::char_traits<char>::length("[2026-01-01][00:00:00]");

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> without_stamps(const std::string& text) {
  return split_lines(testing::strip_stamps(text));
}

TEST(Dispatcher, InfoAndAboveReachBothSinksInOrderDebugAndTraceNeither) {
  TempDir temp;
  auto dispatcher = make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  const std::vector<std::pair<Level, bool>> levels = {{Level::Trace, false},
                                                      {Level::Debug, false},
                                                      {Level::Info, true},
                                                      {Level::Warn, true},
                                                      {Level::Error, true}};
  std::vector<std::string> expected;
  ::testing::internal::CaptureStdout();
  for (const char* target : {"app_lib", "host::window"}) {
    for (const auto& [level, written] : levels) {
      dispatcher->log(record(level, target, "message"));
      if (written)
        expected.push_back(fmt::format("[{}][{}] message", target, level_name(level)));
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(without_stamps(out), expected);
  EXPECT_EQ(without_stamps(read_file(temp.path() / "Velmora.log")), expected);
  EXPECT_EQ(out, read_file(temp.path() / "Velmora.log"));
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(Dispatcher, MessageWithLineFeedContinuesWithoutANewPrefix) {
  TempDir temp;
  auto dispatcher = make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  ::testing::internal::CaptureStdout();
  dispatcher->log(record(Level::Warn, "app_lib", "first\nsecond"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(without_stamps(out), (std::vector<std::string>{"[app_lib][WARN] first", "second"}));
  EXPECT_EQ(read_file(temp.path() / "Velmora.log"), out);
}

TEST(Dispatcher, StampIsUtcWhateverTheLocalZone) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // Kiritimati's UTC+14 (the date and hour always differ from UTC), written
  // the POSIX way so that no time-zone database has to be installed.
  setenv("TZ", "<+14>-14", 1);
  tzset();

  TempDir temp;
  auto dispatcher = make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  ::testing::internal::CaptureStdout();
  const time_t before = time(nullptr);
  dispatcher->log(record(Level::Info, "app_lib", "tick"));
  const time_t after = time(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();

  auto stamp = [](time_t at, bool utc) {
    tm parts{};
    utc ? gmtime_r(&at, &parts) : localtime_r(&at, &parts);
    char text[32];
    strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &parts);
    return std::string(text);
  };
  ASSERT_NE(stamp(before, true), stamp(before, false)) << "the zone did not take effect";
  std::set<std::string> utc_stamps;
  for (time_t at = before; at <= after; ++at) utc_stamps.insert(stamp(at, true));
  EXPECT_TRUE(utc_stamps.contains(out.substr(0, kStampLength))) << out;
  EXPECT_EQ(read_file(temp.path() / "Velmora.log"), out);

  old_tz != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(Dispatcher, FailingFileSinkIsReportedWhileStdoutGoesOnAndLineIsWrittenLater) {
  TempDir temp;
  const auto folder = temp.path() / "logs";
  auto dispatcher = make_app_dispatcher(folder);
  ASSERT_NE(dispatcher, nullptr);
  ::testing::internal::CaptureStdout();
  dispatcher->log(record(Level::Info, "app_lib", std::string(40000, 'f')));
  // The next line's rotation cannot reopen: a regular file stands where the
  // folder would be made again.
  std::filesystem::remove_all(folder);
  testing::write_file(folder, "not a folder");

  ::testing::internal::CaptureStderr();
  const std::vector<KeyValue> pairs = {{"k", "v"}};
  dispatcher->log(Record{.level = Level::Warn,
                         .target = "app_lib",
                         .message = "held back",
                         .file = "shell/startup.cpp",
                         .line = 7,
                         .key_values = pairs});
  const std::string report = ::testing::internal::GetCapturedStderr();

  std::filesystem::remove(folder);  // the sink makes the folder again itself
  ::testing::internal::CaptureStderr();
  dispatcher->log(record(Level::Info, "app_lib", "next"));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> report_lines = split_lines(report);
  ASSERT_EQ(report_lines.size(), 4u) << report;
  EXPECT_EQ(report_lines[0], "Error performing logging.");
  EXPECT_EQ(report_lines[1], "\tattempted to log: held back");
  EXPECT_NE(report_lines[2].find("\"shell/startup.cpp\""), std::string::npos) << report;
  EXPECT_TRUE(report_lines[3].starts_with("\tlogging error: mkdir ")) << report;
  EXPECT_NE(report_lines[3].find("logs: Not a directory"), std::string::npos) << report;
  EXPECT_NE(report.back(), '\n');
  EXPECT_EQ(quiet, "");

  const std::vector<std::string> stdout_lines = without_stamps(out);
  ASSERT_EQ(stdout_lines.size(), 3u);
  EXPECT_EQ(stdout_lines[1], "[app_lib][WARN] held back");
  EXPECT_EQ(without_stamps(read_file(folder / "Velmora.log")),
            (std::vector<std::string>{"[app_lib][WARN] held back", "[app_lib][INFO] next"}));
}

// Standard output as a windowed program may have it: closed, or a pipe whose
// reader has gone. Both must cost nothing but the stdout copy of each line.
TEST(Dispatcher, MissingOrBrokenStdoutLeavesTheFileUnchangedAndReportsNothing) {
  enum class Stdout { Closed, BrokenPipe };
  for (Stdout state : {Stdout::Closed, Stdout::BrokenPipe}) {
    SCOPED_TRACE(state == Stdout::Closed ? "closed" : "broken pipe");
    TempDir temp;
    // Capture first: its own descriptors must not take the free number 1.
    ::testing::internal::CaptureStderr();
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    if (state == Stdout::Closed) {
      close(STDOUT_FILENO);
    } else {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      close(ends[0]);
      dup2(ends[1], STDOUT_FILENO);
      close(ends[1]);
    }
    // Set up while the stream is missing, so the file is opened then too.
    auto dispatcher = make_app_dispatcher(temp.path());
    if (dispatcher != nullptr) {
      dispatcher->log(record(Level::Info, "app_lib", "one"));
      dispatcher->log(record(Level::Error, "app_lib", "two"));
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    clearerr(stdout);

    ASSERT_NE(dispatcher, nullptr);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(without_stamps(read_file(temp.path() / "Velmora.log")),
              (std::vector<std::string>{"[app_lib][INFO] one", "[app_lib][ERROR] two"}));
  }
}

TEST(Dispatcher, ManyThreadsTearNoLineAndTheFileCountStaysExact) {
  TempDir temp;
  auto file_sink = FileSink::create(temp.path(), "Velmora.log");
  ASSERT_TRUE(file_sink.has_value());
  FileSink& file = **file_sink;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<StdoutSink>());
  sinks.push_back(std::move(*file_sink));
  Dispatcher dispatcher(Level::Info, std::move(sinks));

  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  ::testing::internal::CaptureStdout();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&dispatcher, t] {
        for (int s = 0; s < kRecords; ++s) {
          const int n = (t * 131 + s * 17) % 300;
          const std::string message = fmt::format("t{} s{} n{} {}", t, s, n, std::string(n, 'x'));
          dispatcher.log(record(Level::Info, "worker", message));
        }
      });
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::regex shape(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[worker\]\[INFO\] t(\d+) s(\d+) n(\d+) (x*))");
  auto check_lines = [&shape](const std::string& text, std::set<std::pair<int, int>>& seen) {
    for (const std::string& line : split_lines(text)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, shape)) << "torn line: " << line;
      ASSERT_EQ(match[4].length(), std::stoi(match[3])) << "torn line: " << line;
      EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) << line;
    }
  };
  std::set<std::pair<int, int>> on_stdout;
  check_lines(out, on_stdout);
  EXPECT_EQ(on_stdout.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::set<std::pair<int, int>> in_file;
  const std::string before = read_file(file.path());
  check_lines(before, in_file);
  ASSERT_LE(before.size(), kMaxLogFileBytes);

  // If the sink's count matches the real length, a line that fills the file
  // to the cap is appended and the one after it starts a new file.
  std::string filled = before;
  if (before.size() < kMaxLogFileBytes) {
    const std::string fill = std::string(kMaxLogFileBytes - before.size() - 1, 'z') + "\n";
    ASSERT_TRUE(file.write_line(fill).has_value());
    filled += fill;
  }
  EXPECT_TRUE(read_file(file.path()) == filled);
  ASSERT_TRUE(file.write_line("after\n").has_value());
  EXPECT_EQ(read_file(file.path()), "after\n");
}

}  // namespace
}  // namespace velmora::logging
