/*
 * Runs the instance lock and the choice of a private folder against real files, permissions and
 * environment variables. The fixture gives each test a fresh folder that only its owner can use,
 * so a refusal comes from what the test itself changed. Refusals are expected as results without a
 * value. The permission, ownership and environment tests are built only outside Windows.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart.
    m_folder = fs::temp_directory_path() /
               ("velmora-lock-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    // Set explicitly because the umask shapes a new folder's mode, and a folder others may write
    // makes the lock fail.
    fs::permissions(m_folder, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  fs::path m_folder;
};

// What a look at `file` finds, as text.
std::string look(const fs::path& file) {
  // An error stays distinct from "free", so a look that failed cannot pass for an absent holder.
  const auto held = instance_lock_held_elsewhere(file);
  if (!held.has_value())
    return "error: " + held.error().message;
  return *held ? "held" : "free";
}

// The holder's lock is seen by a look through another open of the file (in
// this process too: the lock belongs to the open file, not the process),
// refuses a second holder, and goes with the holder.
TEST_F(InstanceLockTest, ALookSeesTheHolderWithoutTakingTheLock) {
  const fs::path file = m_folder / "port.lock";
  ASSERT_EQ(look(file), "free") << "a missing file";

  auto lock = hold_instance_lock(file);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  // Repeated, since a look that disturbed the holder's lock might show only in the next one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(look(file), "held") << "look " << i;
  EXPECT_FALSE(hold_instance_lock(file).has_value()) << "a second holder";

  lock->release();
  EXPECT_EQ(look(file), "free");
  auto again = hold_instance_lock(file);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The lock now belongs to `moved`, which is destroyed when the test body ends, before TearDown
  // deletes the folder.
  InstanceLock moved = std::move(*again);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(look(file), "held");
}

#ifndef _WIN32
// A lock proves that this user holds the address only on a file no one else
// can open or replace: anything less fails, for the holder and the look alike.
TEST_F(InstanceLockTest, AFileOrFolderOthersCouldUseProvesNothing) {
  struct Case {
    const char* what;
    fs::perms folder;
    fs::perms file;
    bool link = false;
  };
  // Each case spoils one thing: a 0777 folder with a 0600 file, a 0604 file in a 0700 folder, or a
  // link while both modes are good.
  const Case cases[] = {
      {"a folder others may write", fs::perms::all, fs::perms::owner_read | fs::perms::owner_write},
      {"a file others may read", fs::perms::owner_all,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
      {"a link in the file's place", fs::perms::owner_all,
       fs::perms::owner_read | fs::perms::owner_write, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = m_folder / c.what;
    fs::create_directories(folder);
    const fs::path target = folder / "target";
    const fs::path file = folder / "port.lock";
    std::ofstream(c.link ? target : file).flush();
    // With a link the mode goes on the target, so the target's mode gives no reason to refuse.
    fs::permissions(c.link ? target : file, c.file);
    if (c.link)
      fs::create_symlink(target, file);
    fs::permissions(folder, c.folder);
    EXPECT_FALSE(instance_lock_held_elsewhere(file).has_value());
    EXPECT_FALSE(hold_instance_lock(file).has_value());
  }
}

TEST_F(InstanceLockTest, AFileOfAnotherUserProvesNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path file = m_folder / "port.lock";
  std::ofstream(file).flush();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The mode is already 0600, so only the owner is wrong: 65534 instead of the effective user id 0
  // that the skip above ensures.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const auto looked = instance_lock_held_elsewhere(file);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().message, file.string() + " is not a file of this user alone");
  EXPECT_FALSE(hold_instance_lock(file).has_value());
}

// The runtime folder when it is private; else the local application-data
// folder, which must be private too.
TEST_F(InstanceLockTest, ThePrivateFolderIsTheRuntimeFolderWhenItIsPrivate) {
  const fs::path runtime = m_folder / "runtime";
  const fs::path data = m_folder / "data";
  fs::create_directories(runtime);
  struct Case {
    const char* what;
    fs::perms runtime;
    bool data_private;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"private runtime folder", fs::perms::owner_all, true, runtime},
      {"runtime folder others may write", fs::perms::all, true, data},
      {"neither private", fs::perms::all, false, std::nullopt},
  };
  const char* saved_runtime = ::getenv("XDG_RUNTIME_DIR");
  const char* saved_data = ::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate what getenv returned; afterwards the pointers only
  // tell whether each variable was set.
  const std::string runtime_value = saved_runtime ? saved_runtime : "";
  const std::string data_value = saved_data ? saved_data : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(runtime, c.runtime);
    // With data_private true the data folder stays missing, and the second case still expects its
    // path. In the last case it exists with mode 0777, so neither folder qualifies.
    fs::remove_all(data);
    if (!c.data_private) {
      fs::create_directories(data);
      fs::permissions(data, fs::perms::all);
    }
    const auto folder = user_private_folder();
    // EXPECT, not ASSERT: an early return would skip the restore below and leave the changed
    // variables to later tests.
    EXPECT_EQ(folder.has_value() ? std::optional<fs::path>(*folder) : std::nullopt, c.expected);
  }
  saved_runtime ? ::setenv("XDG_RUNTIME_DIR", runtime_value.c_str(), 1)
                : ::unsetenv("XDG_RUNTIME_DIR");
  saved_data ? ::setenv("XDG_DATA_HOME", data_value.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}
#endif

}  // namespace
}  // namespace velmora::platform
