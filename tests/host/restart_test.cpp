// A restart starts the same executable again with the same arguments, and the
// first instance ends with 0.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Restart, TheExecutableStartsAgainWithTheSameArguments) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto mark = dir / "mark";
  ::setenv("VELMORA_RESTART_MARK", mark.c_str(), 1);

  std::string program = VELMORA_RESTART_PROBE;
  std::string a1 = "one", a2 = "two words", a3 = "";
  char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The second instance is not our child; it writes its line and ends.
  std::string text;
  for (int i = 0; i < 100 && text.find("second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = read_all(mark);
  }
  EXPECT_EQ(text, "first\nsecond:[one][two words][]\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
