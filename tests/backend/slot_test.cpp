// The slot's ownership rules, with real child processes.

#include <signal.h>

#include <gtest/gtest.h>

#include "backend/supervisor_internal.h"
#include "platform/process.h"
#include "tests/backend/support.h"

namespace velmora::backend {
namespace {

using namespace testing;

platform::ChildProcess sleeper() {
  platform::SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  auto child = platform::spawn(options);
  if (!child.has_value())
    ADD_FAILURE() << child.error().message;
  return child.has_value() ? std::move(*child) : platform::ChildProcess();
}

TEST(BackendProcessSlot, StoringOverAnEntryLetsTheOldChildRunAndStopsOnlyTheNewOne) {
  BackendProcessSlot slot;
  platform::ChildProcess first = sleeper();
  platform::ChildProcess second = sleeper();
  const auto first_pid = static_cast<pid_t>(first.pid());
  const auto second_pid = static_cast<pid_t>(second.pid());
  ASSERT_TRUE(slot.store(std::move(first)));
  ASSERT_TRUE(slot.store(std::move(second)));

  clear_log();
  stop_backend_in(slot);
  EXPECT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log().at(0).message,
            "Stopping background backend server (PID " + std::to_string(second_pid) + ")...");
  EXPECT_TRUE(eventually([&] { return process_gone(second_pid); }));
  EXPECT_TRUE(process_running(first_pid)) << "replacing an entry must not terminate it";

  kill(first_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));
}

}  // namespace
}  // namespace velmora::backend
