/*
 * Looks up commands by name in the list that process_commands builds, checks the mode they are
 * registered with, and runs `exit` with arguments it must refuse. The list is built from an empty
 * initializer and run with an empty context, so these tests need no running application.
 */
#include "update/process_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::update {
namespace {

// The result points into the caller's vector, so that vector must outlive it: pass a named one,
// not a temporary. A missing name throws, which GoogleTest reports as a failure of the running
// test.
const host::Command& find(const std::vector<host::Command>& commands, std::string_view name) {
  for (const host::Command& command : commands) {
    if (command.name == name)
      return command;
  }
  throw std::runtime_error("no command " + std::string(name));
}

TEST(ProcessCommands, BothRunOnTheUiThreadWhereTheExitRequestLives) {
  const auto commands = process_commands({});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(find(commands, "exit").mode, host::CommandMode::Sync);
  EXPECT_EQ(find(commands, "restart").mode, host::CommandMode::Sync);
}

// An unusable code is answered before the application is touched: the
// context carries no application here, so reaching it would crash the test.
TEST(ProcessCommands, ExitRefusesACodeThatIsNotASigned32BitInteger) {
  struct Case {
    nlohmann::json args;
    std::string reason;
  };
  // The two large integers sit one step outside the signed 32-bit range, -2147483648 to
  // 2147483647. The string "3" and 1.5 show that nothing is converted or rounded.
  const std::vector<Case> cases = {
      {{{"code", "3"}}, R"(invalid type: string "3", expected i32)"},
      {{{"code", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {{{"code", 2147483648LL}}, "invalid value: integer `2147483648`, expected i32"},
      {{{"code", -2147483649LL}}, "invalid value: integer `-2147483649`, expected i32"},
      {{{"code", nullptr}}, "invalid type: null, expected i32"},
      {{{"code", true}}, "invalid type: boolean `true`, expected i32"},
      {nlohmann::json::object(), "command exit missing required key code"},
  };
  const host::CommandContext no_app;
  const auto commands = process_commands({});
  for (const Case& c : cases) {
    auto reply = find(commands, "exit").run(no_app, c.args);
    ASSERT_FALSE(reply.has_value()) << c.args.dump();
    EXPECT_EQ(reply.error(), "invalid args `code` for command `exit`: " + c.reason);
  }
}

}  // namespace
}  // namespace velmora::update
