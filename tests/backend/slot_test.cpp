// The slot's ownership rules, with real child processes.

#include <gtest/gtest.h>

#include "backend/supervisor_internal.h"
#include "platform/process.h"
#include "tests/backend/support.h"

namespace velmora::backend {
namespace {

using namespace testing;

// Stores two real child processes in one slot, one over the other, and checks that a stop reaches
// only the later one. Each child sleeps for a minute, long enough to be seen running or stopped.
// If a start fails, the failure is recorded and a default-constructed ChildProcess is returned.
platform::ChildProcess sleeper() {
  platform::SpawnOptions options;
  options.program = spawn_probe();
  options.args = {"sleep", "60000"};
  auto child = platform::spawn(options);
  if (!child.has_value())
    ADD_FAILURE() << child.error().message;
  return child.has_value() ? std::move(*child) : platform::ChildProcess();
}

TEST(BackendProcessSlot, StoringOverAnEntryLetsTheOldChildRunAndStopsOnlyTheNewOne) {
  BackendProcessSlot slot;
  platform::ChildProcess first = sleeper();
  platform::ChildProcess second = sleeper();
  // The watches are taken before the handles move into the slot, since the test follows both
  // children by them afterwards.
  const ProcessWatch first_watch(first.pid());
  const ProcessWatch second_watch(second.pid());
  ASSERT_TRUE(slot.store(std::move(first)));
  ASSERT_TRUE(slot.store(std::move(second)));

  clear_log();
  stop_backend_in(slot);
  EXPECT_EQ(captured_log().size(), 1u);
  EXPECT_EQ(captured_log().at(0).message, "Stopping background backend server (PID " +
                                              std::to_string(second_watch.pid()) + ")...");
  EXPECT_TRUE(eventually([&] { return second_watch.gone(); }));
#ifdef _WIN32
  EXPECT_EQ(second_watch.exit_code(), 1u);
#endif
  EXPECT_TRUE(first_watch.running()) << "replacing an entry must not terminate it";

  // The stop did not reach this child, so the test ends it itself instead of leaving it to sleep
  // out its minute.
  first_watch.kill();
  EXPECT_TRUE(eventually([&] { return first_watch.gone(); }));
}

}  // namespace
}  // namespace velmora::backend
