// The configuration thread gets the stack it asks for, and a thread that
// cannot be created is reported, not run.

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/thread.h"

namespace velmora::platform {
namespace {

std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ConfigThread, RunsOnAThreadWithTheRequestedStack) {
  for (const std::size_t requested :
       {std::size_t{256} * 1024, std::size_t{8} * 1024 * 1024, std::size_t{24} * 1024 * 1024}) {
    std::size_t seen = 0;
    ASSERT_TRUE(run_on_thread(requested, [&] { seen = current_stack_size(); }).has_value());
    EXPECT_GE(seen, requested);
    EXPECT_LT(seen, requested + 64 * 1024);
  }
}

TEST(ConfigThread, AThreadThatCannotBeCreatedIsAnErrorAndNothingRuns) {
  bool ran = false;
  // As large as the whole user address space: it can never be mapped.
  auto result = run_on_thread(std::size_t{1} << 47, [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(ran);
  EXPECT_NE(result.error().os_code, 0);
  EXPECT_NE(result.error().message.find("(os error "), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace velmora::platform
