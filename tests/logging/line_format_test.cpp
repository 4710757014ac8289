/*
 * Checks the text made from a log record: the normal line from format_line, the escaping in
 * escape_controls, and the failure_report for a record that could not be logged. The first two
 * tests run tables of literal inputs against whole expected strings, so one changed byte of layout
 * fails them. The report tests split or search the text instead. Throughout, a line feed inside a
 * message, target or error text must not add a line to the output.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/logging/test_support.h"

namespace velmora::logging {
namespace {

using namespace std::chrono;

struct LineCase {
  // Finer than the printed stamp, so a row can carry a fraction: 23:59:59.999 must print as
  // 23:59:59.
  sys_time<milliseconds> at;
  Level level;
  std::string target;
  std::string message;
  // Includes the closing line feed. With an empty message the space after the level stays, as in
  // "[ERROR] \n".
  std::string expected;
};

TEST(LineFormat, StampsUtcSecondsTargetLevelAndMessageOnOneLine) {
  const std::vector<LineCase> cases = {
      {sys_days{2026y / 3 / 14} + 9h + 26min + 53s, Level::Info, "app_lib",
       "Velmora backend is already running on port 3780.",
       "[2026-03-14][09:26:53][app_lib][INFO] Velmora backend is already running on port 3780.\n"},
      // Fractions are cut, never rounded up into the next second or day.
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, Level::Warn, "t", "leap",
       "[2024-02-29][23:59:59][t][WARN] leap\n"},
      {sys_days{1970y / 1 / 1}, Level::Error, "a::b", "", "[1970-01-01][00:00:00][a::b][ERROR] \n"},
      {sys_days{2001y / 2 / 3} + 4h + 5min + 6s, Level::Debug, "x", "m",
       "[2001-02-03][04:05:06][x][DEBUG] m\n"},
      // A release's version read into a message cannot forge a line of its own.
      {sys_days{2030y / 12 / 31} + 12h, Level::Trace, "webview::main.js",
       "one\ntwo\r\n\tthree\n[2030-12-31][12:00:00][app_lib][ERROR] forged",
       "[2030-12-31][12:00:00][webview::main.js][TRACE] one\\ntwo\\r\\n\\tthree\\n"
       "[2030-12-31][12:00:00][app_lib][ERROR] forged\n"},
      // Nor can a page's log location, which becomes part of the target.
      {sys_days{2030y / 12 / 31} + 12h, Level::Info, "webview::a]\n[b", "m",
       "[2030-12-31][12:00:00][webview::a]\\n[b][INFO] m\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(format_line(testing::record(c.level, c.target, c.message), c.at), c.expected);
  }
}

TEST(LineFormat, OnlyControlCharactersAreEscaped) {
  struct Case {
    const char* name;
    // A std::string, because one row holds a NUL byte and is built with its length of 6; a plain C
    // string would end after the "a".
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text", "Backend server spawned (PID 42)", "Backend server spawned (PID 42)"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {"NUL, bell, DEL",
       std::string("a\0b\x07"
                   "c\x7f",
                   6),
       "a\\u0000b\\u0007c\\u007f"},
      {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"C1 control (CSI)",
       "x\xc2\x9b"
       "31my",
       "x\\u009b31my"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"Latin-1 letters right after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"non-ASCII text", "Pati\xc3\xabnt \xe4\xb8\xad \xf0\x9f\xa9\xbb",
       "Pati\xc3\xabnt \xe4\xb8\xad \xf0\x9f\xa9\xbb"},
      {"backslashes as written", R"(C:\new\u001b)", R"(C:\new\u001b)"},
      {"bytes that are not UTF-8", "\xff\xc2", "\xff\xc2"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.expected) << c.name;
  }
}

TEST(FailureReport, FourLinesLastWithoutSeparatorAndEveryRecordField) {
  const std::vector<KeyValue> pairs = {{"user", "ann"}, {"quote", "a\"b"}};
  const Record record{.level = Level::Warn,
                      .target = "app_lib",
                      .message = "disk is full",
                      .file = "backend/supervisor.cpp",
                      .line = 42,
                      .key_values = pairs};
  const std::string report = failure_report(record, Error::text("write: No space left"));

  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (auto end = report.find('\n'); end != std::string::npos; end = report.find('\n', start)) {
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  // The rest after the last line feed. A report ending in a line feed would add an empty fifth
  // entry here and fail the count.
  lines.push_back(report.substr(start));

  // Stops the test on a wrong count, since lines[2] and lines[3] are read below.
  ASSERT_EQ(lines.size(), 4u) << report;
  EXPECT_EQ(lines[0], "Error performing logging.");
  EXPECT_EQ(lines[1], "\tattempted to log: disk is full");
  EXPECT_EQ(lines[3], "\tlogging error: write: No space left");
  ASSERT_TRUE(lines[2].starts_with("\trecord: ")) << lines[2];
  // Only the presence of each value is checked, not the order or the field names. The value a"b
  // must appear quoted, with its inner quote escaped.
  for (const char* part : {"WARN", "\"app_lib\"", "\"disk is full\"", "\"backend/supervisor.cpp\"",
                           "42", "\"user\": \"ann\"", R"("a\"b")"}) {
    EXPECT_NE(lines[2].find(part), std::string::npos) << part << " missing from " << lines[2];
  }
}

TEST(FailureReport, RecordRenderingEscapesLineFeedsSoItStaysOneLine) {
  const std::string rendering = debug_render(testing::record(Level::Error, "t", "a\nb"));
  EXPECT_EQ(rendering.find('\n'), std::string::npos) << rendering;
  EXPECT_NE(rendering.find(R"("a\nb")"), std::string::npos) << rendering;
}

TEST(FailureReport, StaysFourLinesWhateverTheMessageAndErrorHold) {
  const std::string report =
      failure_report(testing::record(Level::Error, "t", "a\nb\x1b"), Error::text("disk\nfull"));
  // Three line feeds part four lines. One left raw in the message or the error would make it four
  // or more.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;
  EXPECT_NE(report.find("\tattempted to log: a\\nb\\u001b\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\tlogging error: disk\\nfull")) << report;
}

}  // namespace
}  // namespace velmora::logging
