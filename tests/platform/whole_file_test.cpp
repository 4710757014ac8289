#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <stop_token>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/checked_file.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "platform/whole_file_bounds.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Files whose length the kernel reports as 0 still have content.
TEST(WholeFile, ReadsFilesThatReportNoLength) {
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  const auto metadata = file_metadata("/proc/self/status");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->size, 0u);
}
#endif

TEST(WholeFile, ReadsEveryByteOfAFileLargerThanOneStep) {
  const fs::path file = fs::temp_directory_path() / "velmora-whole-file-test.bin";
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(file, std::ios::binary) << bytes;
  const auto read = read_whole_file(file);
  fs::remove(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(*read == bytes);
}

TEST(WholeFile, FailuresCarryTheOsCode) {
  struct Case {
    fs::path path;
    int metadata_code;  // 0: readable
    int read_code;
  };
  const fs::path temp = fs::temp_directory_path();
#ifdef _WIN32
  // A folder opened as a file is refused access; a missing folder on the way
  // is a missing path, a missing last part a missing file.
  const Case cases[] = {
      {temp / "velmora-no-such-dir" / "file", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {temp / "velmora-no-such-file", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {temp, 0, ERROR_ACCESS_DENIED},
  };
#else
  const Case cases[] = {
      {"/no/such/dir/file", ENOENT, ENOENT},
      {temp / "velmora-no-such-file", ENOENT, ENOENT},
      {"/", 0, EISDIR},
  };
#endif
  for (const Case& c : cases) {
    const auto metadata = file_metadata(c.path);
    EXPECT_EQ(metadata.has_value() ? 0 : metadata.error().os_code, c.metadata_code) << c.path;
    if (!metadata.has_value()) {
      EXPECT_EQ(metadata.error().message, os_error_description(c.metadata_code)) << c.path;
    }
    const auto read = read_whole_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().os_code, c.read_code) << c.path;
    // The system's own text (whatever its wording) and then the code.
    const std::regex form(".*\\S \\(os error " + std::to_string(c.read_code) + "\\)");
    EXPECT_TRUE(std::regex_match(read.error().message, form)) << read.error().message;
    EXPECT_EQ(read.error().message, os_error_description(c.read_code)) << c.path;
  }
}

// Files that are not plain disk files, beside a folder and a plain file, each
// answered at once. Before the type check a FIFO nobody writes to held the
// reader in open() for ever, /dev/zero filled memory until allocation failed,
// a Windows pipe held it in ReadFile, and a path with a NUL in it named the
// file before the NUL.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir =
        fs::temp_directory_path() / ("velmora-special-" + std::to_string(std::random_device{}()));
    fs::create_directories(m_dir);
    m_plain = m_dir / "plain.dcm";
    std::ofstream(m_plain, std::ios::binary) << "DICM";
  }
  void TearDown() override {
#ifdef _WIN32
    if (m_pipe != INVALID_HANDLE_VALUE)
      CloseHandle(m_pipe);
#endif
    fs::remove_all(m_dir);
  }

  // The answer for `path`, or none when it took longer than a second (a
  // deadlock guard, not a timing check). A reader held by a FIFO or pipe is
  // then let go, so the test ends with a failure rather than hangs.
  std::optional<Result<std::string>> read_within_a_second(const fs::path& path) {
    auto answer = std::async(std::launch::async, [path] { return read_whole_file(path); });
    if (answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
      return answer.get();
    release_blocked_readers();
    (void)answer.get();
    return std::nullopt;
  }

  void release_blocked_readers() {
#ifdef _WIN32
    if (m_pipe != INVALID_HANDLE_VALUE)
      CloseHandle(std::exchange(m_pipe, INVALID_HANDLE_VALUE));
#else
    if (!m_fifo.empty()) {
      const int writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0)
        ::close(writer);
    }
#endif
  }

  fs::path m_dir;
  fs::path m_plain;
#ifdef _WIN32
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
#else
  fs::path m_fifo;
#endif
};

TEST_F(SpecialFiles, OnlyPlainFilesAreReadAndEverythingElseIsAnsweredAtOnce) {
  fs::path with_nul = m_plain;
  with_nul += fs::path::string_type(1, fs::path::value_type{});
  with_nul += ".dcm";
#ifdef _WIN32
  // A pipe whose server never writes, and the null device.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\velmora-special-" + std::to_wstring(GetCurrentProcessId());
  m_pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                            4096, 4096, 0, nullptr);
  ASSERT_NE(m_pipe, INVALID_HANDLE_VALUE) << GetLastError();
  const int refused = ERROR_NOT_SUPPORTED;
  const std::pair<fs::path, int> failures[] = {
      {pipe_name, refused},         {L"NUL", refused},
      {L"\\\\.\\NUL", refused},     {with_nul, ERROR_INVALID_NAME},
      {m_dir, ERROR_ACCESS_DENIED},
  };
#else
  m_fifo = m_dir / "fifo";
  ASSERT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0) << errno;
  const int refused = ENOTSUP;
  const std::pair<fs::path, int> failures[] = {
      {m_fifo, refused},  {"/dev/zero", refused}, {"/dev/null", refused},
      {with_nul, EINVAL}, {m_dir, EISDIR},
  };
#endif
  for (const auto& [path, code] : failures) {
    SCOPED_TRACE(path);
    const auto read = read_within_a_second(path);
    ASSERT_TRUE(read.has_value()) << "still reading after a second";
    ASSERT_FALSE(read->has_value()) << "read " << (*read)->size() << " bytes";
    EXPECT_EQ(read->error().os_code, code);
    EXPECT_EQ(read->error().message, os_error_description(code));
  }
  EXPECT_FALSE(file_metadata(with_nul).has_value());

  const auto plain = read_within_a_second(m_plain);
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ(**plain, "DICM");
}

// The other file operations refuse a NUL in the path too, rather than act on
// the file named by the text before it.
TEST_F(SpecialFiles, FileOperationsRefuseAPathWithANul) {
  fs::path with_nul = m_plain;
  with_nul += fs::path::string_type(1, fs::path::value_type{});
  EXPECT_FALSE(remove_file(with_nul).has_value());
  EXPECT_TRUE(fs::exists(m_plain));
  EXPECT_FALSE(AppendFile::open(with_nul).has_value());
  EXPECT_FALSE(file_identity(with_nul).has_value());
  fs::path folder = m_dir / "made";
  folder += fs::path::string_type(1, fs::path::value_type{});
  folder += "more";
  EXPECT_FALSE(platform::create_directories(folder).has_value());
  EXPECT_FALSE(fs::exists(m_dir / "made"));
}

// Longer than any page can take (and than any machine's memory), and
// sparse, so it costs no disk: refused with the limit before a buffer is
// sought or a byte read.
TEST_F(SpecialFiles, AFileLargerThanAPageCanTakeIsRefusedBeforeTheRead) {
  constexpr std::uint64_t kEightTebibytes = std::uint64_t{8} << 40;
  const fs::path huge = m_dir / "huge.dcm";
#ifdef _WIN32
  // Marked sparse first, so NTFS reserves no clusters; the C runtime's
  // resize would write the zeros.
  HANDLE file = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(kEightTebibytes);
  const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  const DWORD size_error = GetLastError();
  CloseHandle(file);
  if (!sized)
    GTEST_SKIP() << "this file system holds no sparse file of 8 TiB: " << size_error;
  const int code = ERROR_FILE_TOO_LARGE;
#else
  std::ofstream(huge).close();
  std::error_code error;
  fs::resize_file(huge, kEightTebibytes, error);
  if (error)
    GTEST_SKIP() << "this file system holds no sparse file of 8 TiB: " << error.message();
  const int code = EFBIG;
#endif
  const auto read = read_within_a_second(huge);
  ASSERT_TRUE(read.has_value()) << "still reading after a second";
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().os_code, code);
  EXPECT_EQ(read->error().message,
            os_error_description(code) + ": a page can take a file of at most 2147483648 bytes");
  EXPECT_FALSE(open_checked_file(huge).has_value());
}

#ifndef _WIN32
// /proc/self/pagemap reports no length and gives 256 GiB: read with a small
// limit, it stops there with the limit's text rather than filling memory.
// A stop request ends such a read too, between steps.
TEST(WholeFile, AFileThatNeverEndsStopsAtTheLimitOrAtAStop) {
  auto file = open_checked_file("/proc/self/pagemap");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->size(), 0u);
  const auto limited = read_rest(*file, {}, std::uint64_t{1} << 20);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().os_code, EFBIG);
  EXPECT_EQ(limited.error().message,
            os_error_description(EFBIG) + ": a page can take a file of at most 1048576 bytes");

  std::stop_source stop;
  stop.request_stop();
  const auto stopped = read_whole_file("/proc/self/pagemap", stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().os_code, ECANCELED);
}
#endif

// The refusals before a read, as a page reads them: beyond the limit, beyond
// the machine's memory (the text names the file's length, never the
// machine's memory, which is no page's business), and a file that fits.
TEST(WholeFile, SizeRefusalsNameTheLimitButNotTheMachinesMemory) {
  const int oom = detail::read_codes().out_of_memory;
  const int too_large = detail::read_codes().too_large;
  struct Case {
    std::uint64_t length, limit, memory;
    int code;  // 0: read
    std::string message;
  };
  const Case cases[] = {
      {300, 200, 1000, too_large,
       os_error_description(too_large) + ": a page can take a file of at most 200 bytes"},
      {300, 1000, 299, oom,
       os_error_description(oom) + ": the file holds 300 bytes, more than this machine's memory"},
      {300, 300, 300, 0, "read 300"},
  };
  for (const Case& c : cases) {
    const auto read = detail::read_within_memory(
        c.length, c.limit, c.memory, oom,
        [](std::size_t length) -> Result<std::string> { return "read " + std::to_string(length); });
    if (c.code == 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, c.message);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.length;
    EXPECT_EQ(read.error().os_code, c.code);
    EXPECT_EQ(read.error().message, c.message);
  }
}

#ifndef _WIN32
// Reads `file` with room for little more than this process already holds and
// exits 0 when the answer is the out-of-memory error.
[[noreturn]] void read_without_room(const fs::path& file) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64u << 20);
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0)
    std::_Exit(2);
  const auto read = read_whole_file(file);
  const bool out_of_memory = !read.has_value() && read.error().os_code == ENOMEM &&
                             read.error().message == os_error_description(ENOMEM);
  std::_Exit(out_of_memory ? 0 : 1);
}

// A buffer the system will not give is an error value, not an exception
// that ends the program. The address-space limit makes the allocation fail
// in a child process, whatever the machine's memory.
TEST(WholeFileDeathTest, ABufferThatCannotBeHadIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path file = fs::temp_directory_path() /
                        ("velmora-no-room-" + std::to_string(std::random_device{}()) + ".dcm");
  std::ofstream(file).close();
  fs::resize_file(file, std::uint64_t{512} << 20);
  EXPECT_EXIT(read_without_room(file), ::testing::ExitedWithCode(0), "");
  fs::remove(file);
}
#endif

}  // namespace
}  // namespace velmora::platform
