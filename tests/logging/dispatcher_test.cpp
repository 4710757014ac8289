#include "logging/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <optional>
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
  testing::capture_stdout();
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

// A line feed in a message would let it write a line of its own that looks
// like the program's: it is written escaped, and the record stays one line.
TEST(Dispatcher, MessageWithLineFeedStaysOneLineWrittenEscaped) {
  TempDir temp;
  auto dispatcher = make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  testing::capture_stdout();
  dispatcher->log(record(Level::Warn, "app_lib", "first\nsecond"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(without_stamps(out), (std::vector<std::string>{"[app_lib][WARN] first\\nsecond"}));
  EXPECT_EQ(read_file(temp.path() / "Velmora.log"), out);
}

// The local zone as the C runtime reads it from TZ, for the life of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = getenv("TZ"); old != nullptr)
      m_saved = old;
    set(zone);
  }
  ~ZoneScope() { set(m_saved ? m_saved->c_str() : nullptr); }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    zone != nullptr ? setenv("TZ", zone, 1) : unsetenv("TZ");
    tzset();
#endif
  }
  std::optional<std::string> m_saved;
};

std::string stamp(time_t at, bool utc) {
  tm parts{};
#ifdef _WIN32
  utc ? gmtime_s(&parts, &at) : localtime_s(&parts, &at);
#else
  utc ? gmtime_r(&at, &parts) : localtime_r(&at, &parts);
#endif
  char text[32];
  strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &parts);
  return std::string(text);
}

TEST(Dispatcher, StampIsUtcWhateverTheLocalZone) {
  // Kiritimati's UTC+14 (the date and hour always differ from UTC), written
  // without a time-zone database: POSIX's form, or the C runtime's on Windows.
#ifdef _WIN32
  const ZoneScope zone("KIR-14");
#else
  const ZoneScope zone("<+14>-14");
#endif

  TempDir temp;
  auto dispatcher = make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  testing::capture_stdout();
  const time_t before = time(nullptr);
  dispatcher->log(record(Level::Info, "app_lib", "tick"));
  const time_t after = time(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_NE(stamp(before, true), stamp(before, false)) << "the zone did not take effect";
  // time() reads a coarser clock than the logger's, which may already be in
  // the next second: that second counts too.
  std::set<std::string> utc_stamps;
  for (time_t at = before; at <= after + 1; ++at) utc_stamps.insert(stamp(at, true));
  EXPECT_TRUE(utc_stamps.contains(out.substr(0, kStampLength))) << out;
  EXPECT_EQ(read_file(temp.path() / "Velmora.log"), out);
}

TEST(Dispatcher, FailingFileSinkIsReportedWhileStdoutGoesOnAndLineIsWrittenLater) {
  TempDir temp;
  const auto folder = temp.path() / "logs";
  auto dispatcher = make_app_dispatcher(folder);
  ASSERT_NE(dispatcher, nullptr);
  testing::capture_stdout();
  dispatcher->log(record(Level::Info, "app_lib", std::string(40000, 'f')));
#ifdef _WIN32
  // A reader that does not share deletion (an editor, a virus scanner) holds
  // the full file open: the next line's rotation cannot delete it.
  const HANDLE reader =
      CreateFileW((folder / "Velmora.log").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
#else
  // The next line's rotation cannot reopen: a regular file stands where the
  // folder would be made again.
  std::filesystem::remove_all(folder);
  testing::write_file(folder, "not a folder");
#endif

  testing::capture_stderr();
  const std::vector<KeyValue> pairs = {{"k", "v"}};
  dispatcher->log(Record{.level = Level::Warn,
                         .target = "app_lib",
                         .message = "held back",
                         .file = "shell/startup.cpp",
                         .line = 7,
                         .key_values = pairs});
  const std::string report = ::testing::internal::GetCapturedStderr();

#ifdef _WIN32
  CloseHandle(reader);
#else
  std::filesystem::remove(folder);  // the sink makes the folder again itself
#endif
  testing::capture_stderr();
  dispatcher->log(record(Level::Info, "app_lib", "next"));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> report_lines = split_lines(report);
  ASSERT_EQ(report_lines.size(), 4u) << report;
  EXPECT_EQ(report_lines[0], "Error performing logging.");
  EXPECT_EQ(report_lines[1], "\tattempted to log: held back");
  EXPECT_NE(report_lines[2].find("\"shell/startup.cpp\""), std::string::npos) << report;
#ifdef _WIN32
  EXPECT_TRUE(report_lines[3].starts_with("\tlogging error: DeleteFileW " +
                                          (folder / "Velmora.log").string() + ": "))
      << report;
  EXPECT_TRUE(report_lines[3].ends_with(" (os error 32)")) << report;  // a sharing violation
#else
  EXPECT_TRUE(report_lines[3].starts_with("\tlogging error: mkdir ")) << report;
  EXPECT_NE(report_lines[3].find("logs: Not a directory"), std::string::npos) << report;
#endif
  EXPECT_NE(report.back(), '\n');
  EXPECT_EQ(report.find('\r'), std::string::npos);
  EXPECT_EQ(quiet, "");

  const std::vector<std::string> stdout_lines = without_stamps(out);
  ASSERT_EQ(stdout_lines.size(), 3u);
  EXPECT_EQ(stdout_lines[1], "[app_lib][WARN] held back");
  EXPECT_EQ(without_stamps(read_file(folder / "Velmora.log")),
            (std::vector<std::string>{"[app_lib][WARN] held back", "[app_lib][INFO] next"}));
}

// Descriptor calls under their POSIX names; the C runtime's on Windows.
#ifdef _WIN32
int dup(int fd) {
  return _dup(fd);
}
int dup2(int from, int to) {
  return _dup2(from, to);
}
int close(int fd) {
  return _close(fd);
}
int pipe(int ends[2]) {
  return _pipe(ends, 4096, _O_BINARY);
}
constexpr int kStdoutFd = 1;
#else
constexpr int kStdoutFd = STDOUT_FILENO;
#endif

// Standard output as a windowed program may have it: closed, or a pipe whose
// reader has gone. Both must cost nothing but the stdout copy of each line.
TEST(Dispatcher, MissingOrBrokenStdoutLeavesTheFileUnchangedAndReportsNothing) {
  enum class Stdout { Closed, BrokenPipe };
  for (Stdout state : {Stdout::Closed, Stdout::BrokenPipe}) {
    SCOPED_TRACE(state == Stdout::Closed ? "closed" : "broken pipe");
    TempDir temp;
    // Capture first: its own descriptors must not take the free number 1.
    testing::capture_stderr();
    fflush(stdout);
    const int saved = dup(kStdoutFd);
    ASSERT_GE(saved, 0);
    if (state == Stdout::Closed) {
      close(kStdoutFd);
    } else {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      close(ends[0]);
      dup2(ends[1], kStdoutFd);
      close(ends[1]);
    }
    // Set up while the stream is missing, so the file is opened then too.
    auto dispatcher = make_app_dispatcher(temp.path());
    if (dispatcher != nullptr) {
      dispatcher->log(record(Level::Info, "app_lib", "one"));
      dispatcher->log(record(Level::Error, "app_lib", "two"));
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    dup2(saved, kStdoutFd);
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
  testing::capture_stdout();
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
