// Starting the program again hands the new instance exactly the arguments of
// this one, whatever characters they hold: on Windows they travel through one
// command line that the new process splits again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/files.h"

namespace {

// Starts a probe program once per argument list and compares the text it leaves in a file with
// text built from the same list. The probe starts itself again and the second instance writes what
// it received, so the result travels through the file system.
TEST(RestartProcess, TheNewInstanceGetsTheSameArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"none", {}},
      {"plain and blank", {"one", "two words", ""}},
      {"quotes", {R"(say "hi")", R"(")", R"(""")"}},
      {"backslashes", {R"(C:\Program Files\)", R"(a\\b)", R"(tail\)", R"(\"quoted\")"}},
      {"shell characters", {"a&b|c", "%PATH%", "^", "(x)", "<in>", "$HOME", "*"}},
      {"beyond ASCII", {"Zoë", "Ω 東京", "Müller\\", "😀"}},
  };
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-reexec-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mark each round: the probe takes an existing mark as the sign that it is the second
    // instance and would skip the restart.
    const auto mark = dir / ("mark-" + std::to_string(round++));
    velmora::platform::SpawnOptions options;
    options.program = VELMORA_REEXEC_PROBE;
    options.args = c.args;
    options.env_add = {{"VELMORA_REEXEC_MARK", mark.string()}};
    auto first = velmora::platform::spawn(options);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    first->release();

    // The brackets keep empty and split arguments apart: "one", "two words", "" gives
    // second:[one][two words][], while no arguments gives a bare second: line.
    std::string expected = "first\nsecond:";
    for (const std::string& arg : c.args) expected += "[" + arg + "]";
    expected += "\n";
    const auto done = std::filesystem::path(mark.string() + ".done");
    EXPECT_EQ(velmora::test_env::read_once_written(done, std::chrono::seconds(10)), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
