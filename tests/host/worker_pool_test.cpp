// The worker pool of asynchronous commands, on both systems: ending it,
// lanes and their caps.

#include "host/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/whole_file.h"

namespace velmora::host {
namespace {

TEST(WorkerPool, ShutdownWaitsForRunningTasksAndDropsQueuedOnes) {
  std::atomic<bool> started{false}, finished{false};
  std::atomic<int> queued_ran{0};
  WorkerPool pool(1);
  pool.submit([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  for (int i = 0; i < 5; ++i) pool.submit([&] { ++queued_ran; });
  while (!started) std::this_thread::yield();
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(queued_ran, 0);
  pool.submit([&] { ++queued_ran; });  // after shutdown: ignored, not run, no crash
  EXPECT_EQ(queued_ran, 0);
}

#ifndef _WIN32
// A file that reports no length and never ends for practical purposes
// (/proc/self/pagemap: 256 GiB of output), read by a task: the end of the
// pool, as at the program's exit, asks the read to stop, and it gives up
// within a step rather than holding the exit back until the read limit.
TEST(WorkerPool, ShutdownStopsAReadInProgress) {
  WorkerPool pool(1);
  std::atomic<bool> started{false};
  std::optional<Result<std::string>> read;
  pool.submit([&, stop = pool.stopping()] {
    started = true;
    read = platform::read_whole_file("/proc/self/pagemap", stop);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begun = std::chrono::steady_clock::now();
  pool.shutdown();
  // A guard against waiting for the whole read, not a timing target.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().os_code, ECANCELED);
}
#endif

TEST(WorkerPool, TasksRunConcurrentlyOnSeveralThreads) {
  WorkerPool pool(3);
  std::atomic<int> arrived{0};
  std::atomic<bool> all_met{false};
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      ++arrived;
      // Only possible if all three run at the same time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (arrived == 3)
        all_met = true;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!all_met && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool.shutdown();
  EXPECT_TRUE(all_met);
}

// A burst in one lane (a series of file reads) and one task of another lane
// (another command) queued behind it: the other task runs as soon as a
// thread is free, not after the burst.
TEST(WorkerPool, LanesTakeTurns) {
  WorkerPool pool(1);
  std::atomic<bool> held{true}, started{false};
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](std::string name) {
    return [&, name = std::move(name)] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  };
  pool.submit("hold", [&] {
    started = true;
    while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 4; ++i)
    pool.submit("read_local_dicom_file", record("file" + std::to_string(i)));
  pool.submit("plugin:updater|check", record("check"));
  pool.submit(record("spawned"));
  held = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 6 || std::chrono::steady_clock::now() > deadline)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pool.shutdown();
  EXPECT_EQ(order,
            (std::vector<std::string>{"file0", "check", "spawned", "file1", "file2", "file3"}));
}

// A lane capped at two (update requests) with three tasks that block: two
// run, the third waits without holding a thread, the other lanes' tasks run
// meanwhile, and the third starts once one of the two ends.
TEST(WorkerPool, ACappedLaneWaitsForItsTurnWhileOtherLanesGoOn) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int most_running = 0;
  int released = 0;
  for (int i = 0; i < 3; ++i) {
    pool.submit("plugin:updater|network requests", 2, [&, i] {
      std::unique_lock lock(mutex);
      ++started;
      most_running = std::max(most_running, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return released > i; });
      --running;
      changed.notify_all();
    });
  }
  const auto wait_for = [&](auto condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), condition);
  };
  ASSERT_TRUE(wait_for([&] { return running == 2; }));

  std::atomic<int> reads{0};
  for (int i = 0; i < 10; ++i) pool.submit("read_local_dicom_file", [&] { ++reads; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reads < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reads, 10);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, 2) << "the third ran beside the two";
    released = 1;  // the first ends
  }
  changed.notify_all();
  EXPECT_TRUE(wait_for([&] { return started == 3; })) << "the third never started";
  {
    std::lock_guard lock(mutex);
    released = 3;
  }
  changed.notify_all();
  EXPECT_TRUE(wait_for([&] { return running == 0; }));
  pool.shutdown();
  EXPECT_EQ(most_running, 2);
}

// Ending pools whose workers wait for work, many times over: every end
// returns. Workers that waited on a stop token were seen to hang the
// program's end under Wine: ending such a wait can wait on a semaphore whose
// wake-up the mingw-w64 build of the C++ library may lose.
TEST(WorkerPool, EndingAPoolOfWaitingWorkersAlwaysReturns) {
  auto ended = std::async(std::launch::async, [] {
    for (int round = 0; round < 300; ++round) {
      WorkerPool pool(4);
      std::atomic<int> ran{0};
      pool.submit([&ran] { ++ran; });
      pool.shutdown();
    }
  });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "a worker pool's end did not return within a minute\n");
    std::fflush(stderr);
    std::_Exit(1);  // its threads are stuck; nothing else would end this program
  }
}

}  // namespace
}  // namespace velmora::host
