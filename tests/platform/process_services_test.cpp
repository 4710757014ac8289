// Process, error, folder, processor and socket services against the real
// system: the same cases on POSIX and on Windows (under Wine in CI), with a
// child program of the test's own (child_probe.cpp).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/error.h"
#include "platform/known_folders.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/temp_files.h"
#include "tests/files.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Changes this process's own environment, which a child started later inherits; an existing value
// is overwritten on both systems.
void set_own_variable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

using test_env::read_file;

// Starting a process under Wine takes a while; a file appears within seconds.
bool wait_for_content(const fs::path& file, std::chrono::milliseconds limit = 30s) {
  // Only the sleeps are counted, so 30s means 1500 rounds of 20ms, and the real wait is somewhat
  // longer. A limit of zero returns false without looking at the file.
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    std::error_code error;
    // On failure file_size returns the largest uintmax_t, which is also greater than 0, so a file
    // that does not exist yet would pass without the check of `error`.
    if (fs::file_size(file, error) > 0 && !error)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The child program is built beside this test.
fs::path child_probe() {
  const auto self = executable_path();
  // Gives an empty path when the test cannot find out its own location.
  return self.has_value() ? self->parent_path() / VELMORA_CHILD_PROBE_NAME : fs::path();
}

// The first argument picks what the child does: "env" writes a report of its surroundings, "tick"
// keeps a file growing, "stdio" writes lines to its standard streams. The remaining arguments
// belong to that mode.
SpawnOptions probe(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = child_probe();
  options.args = std::move(args);
  return options;
}

// Owns one folder for the length of a test. It cannot be copied, because the first copy destroyed
// would delete the folder under the other.
class ScratchDir {
 public:
  ScratchDir() {
    // The clock's tick count keeps folders of successive tests and runs apart.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_path = fs::temp_directory_path() / ("velmora-process-test-" + std::to_string(stamp));
    fs::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, for instance when a
    // child still holds a file in the folder; a leftover folder does not fail the test.
    fs::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

std::map<std::string, std::string> read_env_report(const fs::path& file) {
  std::map<std::string, std::string> values;
  // Blocks until the child has written its report, for which it gets 30 seconds.
  std::istringstream lines(velmora::test_env::read_once_written(file, 30s));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so a value may itself contain one: "A=b=c" gives "A" and
    // "b=c". Lines without '=' are dropped, and a name that was not reported reads as an empty
    // string through operator[].
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

TEST(OsError, DescriptionThenTheCodeInParentheses) {
  for (const int code : {2, 5}) {
    const Error error = Error::from_os(code);
    EXPECT_EQ(error.os_code, code);
    // Whatever the system's wording: some text, no line break left over.
    const std::regex form("^[^\r\n]+ \\(os error " + std::to_string(code) + "\\)$");
    EXPECT_TRUE(std::regex_match(error.message, form)) << error.message;
    EXPECT_FALSE(error.message.starts_with(" (")) << error.message;
    // The name of the failed call goes in front, and the rest must equal the from_os text for the
    // same code.
    const Error call = Error::from_call("OpenThing", code);
    EXPECT_EQ(call.message, "OpenThing: " + error.message);
  }
}

TEST(Spawn, MissingProgramsFailWithTheSystemsNotFoundCode) {
  ScratchDir scratch;
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  const fs::path missing[] = {scratch.path() / "no-such-program", "velmora-no-such-program"};
  for (const fs::path& program : missing) {
    SpawnOptions options;
    options.program = program;
    const auto child = spawn(options);
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_EQ(child.error().os_code, 2) << program;
    EXPECT_TRUE(child.error().message.ends_with(" (os error 2)")) << child.error().message;
  }
}

TEST(Spawn, ChildGetsTheEnvironmentWithAdditionsInItsWorkingDirectory) {
  ScratchDir scratch;
  // One variable is left alone and one is replaced through env_add, which shows that additions are
  // merged into the inherited environment rather than taking its place.
  set_own_variable("VELMORA_PROBE_INHERITED", "kept");
  set_own_variable("VELMORA_PROBE_OVERRIDDEN", "parent");
  const fs::path report = scratch.path() / "env.txt";
  SpawnOptions options =
      probe({"env", report.string(), "VELMORA_PROBE_INHERITED", "VELMORA_PROBE_OVERRIDDEN",
             "VELMORA_PROBE_ADDED", "VELMORA_PROBE_SPACES"});
  options.working_dir = scratch.path();
  // The last value has spaces, quotes and a trailing backslash, and must arrive unchanged, with no
  // quoting or escaping applied to it.
  options.env_add = {{"VELMORA_PROBE_OVERRIDDEN", "child"},
                     {"VELMORA_PROBE_ADDED", "1"},
                     {"VELMORA_PROBE_SPACES", "a b \"c\" d\\"}};
  options.creation_flags = kCreateNoWindow;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_TRUE(child->owns_process());
  const std::uint32_t pid = child->pid();
  // Letting go does not end the child: the report is read only after this, so the child has to be
  // able to finish on its own.
  child->release();
  EXPECT_FALSE(child->owns_process());

  auto values = read_env_report(report);
  EXPECT_EQ(values["pid"], std::to_string(pid));
  // Compares the folders themselves, not their spelling, since the child may name the same folder
  // differently, for example with a symbolic link resolved.
  EXPECT_TRUE(fs::equivalent(values["cwd"], scratch.path())) << values["cwd"];
  EXPECT_EQ(values["VELMORA_PROBE_INHERITED"], "kept");
  EXPECT_EQ(values["VELMORA_PROBE_OVERRIDDEN"], "child");
  EXPECT_EQ(values["VELMORA_PROBE_ADDED"], "1");
  EXPECT_EQ(values["VELMORA_PROBE_SPACES"], "a b \"c\" d\\");
}

#ifdef _WIN32
// Windows compares variable names without case: an addition replaces the
// inherited variable instead of standing beside it. The standard handles pass
// to the child but keep their own inheritance flag.
TEST(Spawn, AdditionsReplaceVariablesWhateverTheCaseAndStandardHandlesKeepTheirFlag) {
  ScratchDir scratch;
  set_own_variable("VELMORA_PROBE_CASE", "parent");
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD before = 0;
  // The inherit flag is cleared first, so `before` has it at 0 and a spawn that left it set would
  // show up below. Without a usable output handle the flag check is skipped and only the variable
  // is tested.
  const bool has_output = output != nullptr && output != INVALID_HANDLE_VALUE &&
                          SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0) &&
                          GetHandleInformation(output, &before);
  const fs::path report = scratch.path() / "env.txt";
  SpawnOptions options = probe({"env", report.string(), "VELMORA_PROBE_CASE"});
  options.env_add = {{"velmora_probe_case", "child"}};
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  if (has_output) {
    DWORD after = 0;
    ASSERT_TRUE(GetHandleInformation(output, &after));
    EXPECT_EQ(after & HANDLE_FLAG_INHERIT, before & HANDLE_FLAG_INHERIT);
  }
  // Asks under the inherited spelling, although the addition was made in lower case; "parent" here
  // would mean that the old entry had survived.
  EXPECT_EQ(read_env_report(report)["VELMORA_PROBE_CASE"], "child");
}
#endif

TEST(ChildProcess, TerminateEndsTheChildAndReleaseLetsGo) {
  ScratchDir scratch;
  const fs::path ticks = scratch.path() / "ticks.txt";
  auto child = spawn(probe({"tick", ticks.string()}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The first tick proves that the child is running and writing, so the later standstill can only
  // come from its end.
  ASSERT_TRUE(wait_for_content(ticks));
#ifdef _WIN32
  // Opened before terminate() and release(), while the process id surely still means this child.
  // The handle also keeps the exit code readable after the process has ended.
  const HANDLE watcher =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child->pid());
  ASSERT_NE(watcher, nullptr);
#endif
  ASSERT_TRUE(child->terminate(1).has_value());
  child->release();
#ifdef _WIN32
  ASSERT_EQ(WaitForSingleObject(watcher, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(watcher, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(watcher);
#endif
  // No tick after the end: the file stops growing.
  std::this_thread::sleep_for(300ms);
  // The size is taken after a pause for writes still under way, then compared with the size half a
  // second later.
  const auto size = fs::file_size(ticks);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fs::file_size(ticks), size);

  // An object that owns nothing refuses, with the system's text.
  const auto refused = child->terminate(1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().os_code, 0);
  EXPECT_TRUE(refused.error().message.ends_with(" (os error " +
                                                std::to_string(refused.error().os_code) + ")"))
      << refused.error().message;
}

TEST(StandardStreams, LinesEndInALineFeedAlone) {
  ScratchDir scratch;
  const fs::path out = scratch.path() / "out.txt";
  const fs::path err = scratch.path() / "err.txt";
  auto child = spawn(probe({"stdio", out.string(), err.string()}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  for (const fs::path& file : {out, err}) {
    ASSERT_TRUE(wait_for_content(file, 30s)) << file;
    // Some content is not yet all of it. The expected text has 13 bytes (6 for "first\n", 7 for
    // "second\n"), so this waits up to 2 seconds more for the second line. With carriage returns
    // it would be 15 bytes and fail the comparison.
    for (int i = 0; i < 100 && read_file(file).size() < 13; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(file), "first\nsecond\n") << file;
  }
}

TEST(Folders, TemporaryAndLocalApplicationDataAreAbsoluteFolders) {
  const auto temp = temp_directory();
  ASSERT_TRUE(temp.has_value()) << temp.error().message;
  EXPECT_TRUE(temp->is_absolute()) << temp->string();
  EXPECT_TRUE(fs::is_directory(*temp)) << temp->string();
#ifdef _WIN32
  // GetTempPathW's trailing backslash is cut.
  EXPECT_FALSE(temp->filename().empty()) << temp->string();
#endif
  // Both ways of asking for the temporary folder must agree.
  const auto known_temp = known_folder(KnownFolder::Temp);
  ASSERT_TRUE(known_temp.has_value());
  EXPECT_EQ(*known_temp, *temp);

  const auto local = local_app_data_dir();
  ASSERT_TRUE(local.has_value()) << local.error().message;
  EXPECT_TRUE(local->is_absolute()) << local->string();
#ifdef _WIN32
  // Only Windows is held to an existing folder here; elsewhere the path just has to be absolute.
  EXPECT_TRUE(fs::is_directory(*local)) << local->string();
  EXPECT_EQ(*known_folder(KnownFolder::LocalData), *local);
#endif
}

TEST(SystemInfo, ProcessorCountIsTheSystemsOwn) {
  const std::uint64_t count = logical_processor_count();
  EXPECT_GE(count, 1u);
  // The standard library returns 0 when it cannot tell the count, and then there is nothing to
  // compare with.
  if (const unsigned reported = std::thread::hardware_concurrency(); reported != 0) {
    EXPECT_EQ(count, reported);
  }
}

TEST(TcpProbe, AcceptedWhileAListenerIsUpRefusedAfter) {
  httplib::Server server;
  // The system picks a free port, so parallel runs do not collide. Listening starts on a second
  // thread because listen_after_bind() blocks until stop().
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(10ms);
  const Ipv4SocketAddress address{{127, 0, 0, 1}, static_cast<std::uint16_t>(port)};
  const auto accepted = tcp_connect_probe(address);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message;
  server.stop();
  // After the join the server has finished listening, so the second probe meets a port with no
  // listener.
  serving.join();

  const auto refused = tcp_connect_probe(address);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("connect: ")) << refused.error().message;
  EXPECT_NE(refused.error().os_code, 0);
}

}  // namespace
}  // namespace velmora::platform
