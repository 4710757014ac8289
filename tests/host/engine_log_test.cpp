// Once an App is built, the warnings and errors that GLib, GTK and WebKit
// write go through the program's log: both sinks, the program's line format,
// the log domain as target; debug and info chatter stays out, and a warning
// raised while the log itself is writing does not come back into it.
// Needs $DISPLAY (building an App opens it).

#include <glib-object.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/app.h"
#include "logging/log.h"
#include "tests/host/gui_fixture.h"
#include "tests/logging/test_support.h"

namespace velmora::host {
namespace {

using logging::testing::read_file;
using logging::testing::strip_stamps;

// The real stdout + file dispatcher, which raises a GLib warning of its own
// while it handles a record that asks for one, as a library under a sink
// might. (A plain g_log() there would be fatal by GLib's own rule, whoever
// writes the messages.)
class WarningLogger final : public logging::Logger {
 public:
  explicit WarningLogger(std::unique_ptr<logging::Logger> inner) : m_inner(std::move(inner)) {}
  void log(const logging::Record& record) override {
    if (record.message.find("provoke") != std::string_view::npos)
      g_log_structured("Velmora-Sink", G_LOG_LEVEL_WARNING, "MESSAGE", "raised inside the log");
    m_inner->log(record);
  }

 private:
  std::unique_ptr<logging::Logger> m_inner;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EngineLog, WarningsAndErrorsReachBothSinksInTheLineFormatChatterDoesNot) {
  logging::testing::TempDir temp;
  auto dispatcher = logging::testing::make_app_dispatcher(temp.path());
  ASSERT_NE(dispatcher, nullptr);
  ASSERT_TRUE(logging::install(std::make_unique<WarningLogger>(std::move(dispatcher)),
                               logging::Level::Info));
  auto app = AppBuilder{}.build(testing::one_window_config(
      [](std::string_view) -> Result<Asset> { return fail("no assets here"); }));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  struct Case {
    const char* what;
    void (*raise)();
    const char* expected;  // regular expression for the line without its stamp; null: no line
    const char* on_stderr = nullptr;  // what GLib's own writer must have shown instead
  };
  const Case cases[] = {
      {"GObject's own warning (legacy g_warning)",
       [] {
         GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
         g_object_set(object, "velmora-no-such-property", 1, nullptr);
         g_object_unref(object);
       },
       R"(\[GLib-GObject\]\[WARN\] .*no property named 'velmora-no-such-property')"},
      {"GLib's failed precondition (critical)", [] { (void)g_strv_length(nullptr); },
       R"(\[GLib\]\[ERROR\] g_strv_length: assertion '.*' failed)"},
      {"structured warning",
       [] { g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", "structured one"); },
       R"(\[WebKit\]\[WARN\] structured one)"},
      {"g_message", [] { g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a message"); },
       R"(\[Gtk\]\[INFO\] a message)"},
      {"no domain", [] { g_log(nullptr, G_LOG_LEVEL_WARNING, "domainless"); },
       R"(\[g_log\]\[WARN\] domainless)"},
      {"multi-line message stays one record",
       [] { g_log("Gtk", G_LOG_LEVEL_WARNING, "first\nsecond"); },
       R"(\[Gtk\]\[WARN\] first\\nsecond)"},
      {"debug chatter", [] { g_log("Gtk", G_LOG_LEVEL_DEBUG, "debug chatter"); }, nullptr},
      {"info chatter", [] { g_log("Gtk", G_LOG_LEVEL_INFO, "info chatter"); }, nullptr},
      {"a warning while the log writes",
       [] { g_log("Gtk", G_LOG_LEVEL_WARNING, "provoke a warning"); },
       R"(\[Gtk\]\[WARN\] provoke a warning)", "raised inside the log"},
  };

  const auto file = temp.path() / "Velmora.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = read_file(file).size();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.raise();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string added = read_file(file).substr(before);

    EXPECT_EQ(out, added) << "both sinks get the same line";
    if (c.on_stderr != nullptr) {
      EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    }
    if (c.expected == nullptr) {
      EXPECT_EQ(added, "");
      continue;
    }
    const std::vector<std::string> stamped = lines_of(added);
    ASSERT_FALSE(stamped.empty()) << err;
    EXPECT_TRUE(
        std::regex_match(stamped[0], std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[.*)")))
        << stamped[0];
    EXPECT_TRUE(std::regex_match(strip_stamps(added), std::regex(std::string(c.expected) + "\n")))
        << added;
  }
  EXPECT_EQ(read_file(file).find("raised inside the log"), std::string::npos);
}

}  // namespace
}  // namespace velmora::host
