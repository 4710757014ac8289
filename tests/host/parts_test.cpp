// The host's window-less parts: browser-argument mapping and the worker pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/browser_args.h"
#include "host/worker_pool.h"

namespace velmora::host {
namespace {

TEST(BrowserArgs, EachSwitchMapsOrIsKeptAsWithoutEquivalent) {
  struct Case {
    const char* args;
    bool gpu, canvas, blocklist;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"--enable-gpu-rasterization --enable-zero-copy --ignore-gpu-blocklist --use-gl=angle "
       "--use-angle=d3d11 --enable-accelerated-2d-canvas",
       true,
       true,
       true,
       {"--enable-zero-copy", "--use-gl=angle", "--use-angle=d3d11"}},
      {"", false, false, false, {}},
      {"  \t--enable-accelerated-2d-canvas\n ", false, true, false, {}},
      // A value is not a bare switch: no silent match on a prefix.
      {"--enable-gpu-rasterization=false stray",
       false,
       false,
       false,
       {"--enable-gpu-rasterization=false", "stray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const EngineSwitches s = parse_browser_args(c.args);
    EXPECT_EQ(s.gpu_rasterization, c.gpu);
    EXPECT_EQ(s.accelerated_2d_canvas, c.canvas);
    EXPECT_EQ(s.ignore_gpu_blocklist, c.blocklist);
    EXPECT_EQ(s.without_equivalent, c.rest);
  }
}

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

}  // namespace
}  // namespace velmora::host
