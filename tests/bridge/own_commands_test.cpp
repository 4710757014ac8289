#include "bridge/own_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/asset_origin.h"
#include "host/command_args.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/whole_file.h"
#include "tests/wine.h"
#ifdef _WIN32
#include "tests/platform/wine_browser.h"
#endif

namespace velmora::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The workstation page's origin: remote.
constexpr std::string_view kWorkstationOrigin = "http://localhost:3780";

// A call from the start page unless another origin is given.
host::CommandReply call(std::string_view name, const json& args,
                        std::string_view origin = host::kAssetOrigin) {
  host::CommandContext context;
  context.origin = origin;
  for (const host::Command& command : own_commands()) {
    if (command.name == name)
      return command.run(context, args);
  }
  ADD_FAILURE() << "no command " << name;
  return std::unexpected(std::string("no such command"));
}

// The reply as the page sees it: the JSON text, "bytes " and the bytes as the
// Array of numbers the page API makes of them, or "error: " and the text.
std::string reply_text(const host::CommandReply& reply) {
  if (!reply.has_value())
    return "error: " + reply.error();
  if (const auto* bytes = std::get_if<host::ReplyBytes>(&*reply)) {
    json values = json::array();
    for (const char byte : bytes->bytes) values.push_back(static_cast<unsigned char>(byte));
    return "bytes " + values.dump();
  }
  return std::get<host::JsonText>(*reply).text;
}

class OwnCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("velmora-own-" + std::to_string(std::random_device{}()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
#ifdef _WIN32
    if (m_pipe != INVALID_HANDLE_VALUE)
      CloseHandle(m_pipe);
#endif
    fs::remove_all(m_dir);
  }

  // `name` in UTF-8.
  fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path file = m_dir / platform::path_from_utf8(name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // A path as a page sends it: UTF-8 text.
  static std::string page_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  // The reply of read_local_dicom_file, which must come within a second (a
  // deadlock guard, not a timing check). A read held by the FIFO or pipe is
  // then let go, so the test ends with a failure rather than hangs.
  std::string read_within_a_second(const json& args) {
    auto reply = std::async(std::launch::async,
                            [&args] { return reply_text(call("read_local_dicom_file", args)); });
    if (reply.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
      return reply.get();
#ifdef _WIN32
    if (m_pipe != INVALID_HANDLE_VALUE)
      CloseHandle(std::exchange(m_pipe, INVALID_HANDLE_VALUE));
#else
    if (const int writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0)
      ::close(writer);
#endif
    return "still reading after a second: " + reply.get();
  }

  fs::path m_dir;
#ifdef _WIN32
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
#else
  fs::path m_fifo;
#endif
};

TEST_F(OwnCommands, ReadLocalDicomFileRepliesWithBytesOrThePagesFailureText) {
  const fs::path empty = write_file("empty.dcm", "");
  const fs::path three = write_file("three.dcm", std::string("\x00\x7f\xff", 3));
  // Beyond ASCII, so a path taken in the wrong code page shows.
  const fs::path accented = write_file("\xC3\xA9t\xC3\xA9-\xE6\x97\xA5.dcm", "\x01");
  const std::string missing_parent = page_path(m_dir / "no-such-dir" / "x.dcm");
  // The text before the NUL names a readable file.
  const std::string with_nul = page_path(three) + std::string(1, '\0') + ".dcm";
#ifdef _WIN32
  // A folder cannot be opened as a file: access is denied.
  const int folder_read_error = ERROR_ACCESS_DENIED;
  // A pipe whose server never writes: reading it would wait for ever.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\velmora-own-" + std::to_wstring(GetCurrentProcessId());
  m_pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                            4096, 4096, 0, nullptr);
  ASSERT_NE(m_pipe, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string endless = page_path(pipe_name);
  const std::string device = "NUL";
  // Under Wine the metadata of a pipe or a device cannot be read, so the
  // command answers before the read (whose own refusal of them is tested
  // in tests/platform).
  const std::string endless_answer = "error: File does not exist: " + endless;
  const std::string device_answer = "error: File does not exist: " + device;
#else
  const int folder_read_error = EISDIR;
  // A FIFO nobody writes to: opening it to read would wait for ever.
  m_fifo = m_dir / "fifo";
  ASSERT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0) << errno;
  const std::string endless = page_path(m_fifo);
  const std::string device = "/dev/zero";
  const std::string endless_answer = "error: Failed to read file: " + os_error_description(ENOTSUP);
  const std::string device_answer = endless_answer;
#endif
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"filePath", page_path(empty)}}, "bytes []"},
      {{{"filePath", page_path(three)}, {"other", 1}}, "bytes [0,127,255]"},
      {{{"filePath", page_path(accented)}}, "bytes [1]"},
      {{{"filePath", page_path(m_dir)}},
       "error: Failed to read file: " + os_error_description(folder_read_error)},
      {{{"filePath", endless}}, endless_answer},
      {{{"filePath", device}}, device_answer},
      {{{"filePath", missing_parent}}, "error: File does not exist: " + missing_parent},
      // The path is quoted as the page passed it, not resolved.
      {{{"filePath", "no-such-dir/../x.dcm"}}, "error: File does not exist: no-such-dir/../x.dcm"},
      {{{"filePath", with_nul}}, "error: File does not exist: " + with_nul},
      {{{"file_path", page_path(three)}},
       "error: invalid args `filePath` for command `read_local_dicom_file`: command "
       "read_local_dicom_file missing required key filePath"},
      {{{"filePath", 5}},
       "error: invalid args `filePath` for command `read_local_dicom_file`: invalid type: "
       "integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_within_a_second(c.args), c.expected) << c.args;
}

// A name that is not Unicode text (POSIX: bytes that are not UTF-8;
// Windows: UTF-16 with a lone surrogate) reaches the page as {text, bytes},
// and that object, handed back, opens the same file; a Unicode name stays
// a plain string.
TEST_F(OwnCommands, ANameThatIsNotUnicodeTextComesBackToTheSameFile) {
#ifdef _WIN32
  const fs::path odd = m_dir / std::wstring(L"caf\xD800.dcm");
  const std::string odd_bytes = "caf\xED\xA0\x80.dcm";
#else
  const fs::path odd = m_dir / std::string("caf\xE9.dcm");
  const std::string odd_bytes = "caf\xE9.dcm";
#endif
#ifdef _WIN32
  // The C++ streams take the name through a conversion a lone surrogate does
  // not survive; the system's own call takes it as it is.
  const HANDLE file = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  // Wine keeps Windows names as UTF-8 on the host's disk, which has no form
  // for a lone surrogate: such a file cannot exist there.
  if (file == INVALID_HANDLE_VALUE && test_env::runs_under_wine())
    GTEST_SKIP() << "Wine cannot make a file whose name holds a lone surrogate";
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  WriteFile(file, "\x07", 1, &written, nullptr);
  CloseHandle(file);
#else
  std::ofstream(odd, std::ios::binary) << "\x07";
#endif
  ASSERT_TRUE(fs::exists(odd));
  const json sent = host::path_json(odd);
  ASSERT_TRUE(sent.is_object()) << sent.dump();
  // Shown with U+FFFD where it is not text; the bytes are every byte of it.
  const std::string text = sent["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with(page_path(m_dir))) << text;
  EXPECT_TRUE(text.ends_with("caf\xEF\xBF\xBD.dcm")) << text;
  EXPECT_EQ(read_within_a_second({{"filePath", sent}}), "bytes [7]");
  std::string bytes;
  for (const json& b : sent["bytes"]) bytes += static_cast<char>(b.get<int>());
  EXPECT_TRUE(bytes.ends_with(odd_bytes));

  const fs::path plain = write_file("\xC3\xA9t\xC3\xA9.dcm", "\x01");
  EXPECT_EQ(host::path_json(plain), json(page_path(plain)));

  const std::string refused =
      "error: invalid args `filePath` for command `read_local_dicom_file`: ";
  struct Case {
    json path;
    std::string expected;
  };
  const Case cases[] = {
      {{{"text", "a.dcm"}},
       refused + "invalid type: map, expected a string, or a path as {text, bytes}"},
      {{{"bytes", "YS5kY20="}},
       refused + "invalid type: map, expected a string, or a path as {text, bytes}"},
      {{{"bytes", {97, 256}}},
       refused + "invalid value: `bytes` holds integer `256`, expected numbers from 0 to 255"},
      {{{"bytes", {97, -1}}},
       refused + "invalid value: `bytes` holds integer `-1`, expected numbers from 0 to 255"},
      {{{"bytes", {97, "b"}}},
       refused + "invalid value: `bytes` holds string \"b\", expected numbers from 0 to 255"},
#ifdef _WIN32
      // Not WTF-8: a byte no UTF-16 name gives.
      {{{"bytes", {97, 255}}},
       refused + "invalid value: `bytes` are not the bytes of a path on this system"},
#else
      // Any bytes are a name here; this one is not there.
      {{{"bytes", {97, 255}}}, "error: File does not exist: a\xEF\xBF\xBD"},
#endif
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_within_a_second({{"filePath", c.path}}), c.expected) << c.path;
}

TEST_F(OwnCommands, OnlyTheFileReadLeavesTheUiThread) {
  for (const host::Command& command : own_commands()) {
    EXPECT_EQ(command.mode, command.name == "read_local_dicom_file" ? host::CommandMode::Async
                                                                    : host::CommandMode::Sync)
        << command.name;
  }
}

TEST_F(OwnCommands, GetSystemSpecsIsCompactWithItsFourKeysInOrder) {
  const auto reply = call("get_system_specs", json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string text = reply_text(reply);
  const auto specs = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(specs.dump(), text);  // no whitespace
  std::vector<std::string> keys;
  for (const auto& item : specs.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_cores", "os_name", "arch", "gpu_accelerated"}));
  ASSERT_TRUE(specs["cpu_cores"].is_number_unsigned());
  EXPECT_EQ(specs["cpu_cores"].get<std::uint64_t>(),
            std::max<std::uint64_t>(1, platform::logical_processor_count()));
#ifdef _WIN32
  EXPECT_EQ(specs["os_name"], "windows");
#else
  EXPECT_EQ(specs["os_name"], "linux");
#endif
  EXPECT_EQ(specs["arch"], "x86_64");
  EXPECT_EQ(specs["gpu_accelerated"], true);
}

#ifdef _WIN32
// The system's opener is cmd.exe's `start`, run from the system folder: under
// Wine it hands the link to Wine's browser launcher, pointed here at a
// recording script, with a marker program on PATH that any command the link's
// text would start runs (tests/platform/wine_browser.h).
class OpenInBrowser : public OwnCommands {
 protected:
  void SetUp() override {
    if (!platform::testing::runs_under_wine())
      GTEST_SKIP() << "on Windows itself a link would open the real browser";
    OwnCommands::SetUp();
    m_recorder.emplace();
    ASSERT_EQ(m_recorder->setup_error(), "");
    const auto self = platform::executable_path();
    ASSERT_TRUE(self.has_value());
    m_marker.emplace(self->parent_path() / VELMORA_MARKER_PROGRAM_NAME, m_dir / "bin");
    ASSERT_TRUE(m_marker->installed());
  }
  void TearDown() override {
    m_marker.reset();
    m_recorder.reset();
    if (!m_dir.empty())
      OwnCommands::TearDown();
  }

  std::vector<std::string> recorded_arguments() {
    const auto launches = m_recorder->wait_for_launches(std::chrono::seconds(30));
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? std::vector<std::string>{} : launches.front();
  }

  // The argument list of every opener start so far, sorted, once each
  // interpreter this process started has ended and at least `count` starts
  // were recorded (or 30 seconds have passed).
  std::vector<std::vector<std::string>> recorded_launches(std::size_t count) {
    EXPECT_TRUE(platform::testing::wait_for_child_interpreters(std::chrono::seconds(30)));
    auto launches = m_recorder->wait_for_launches(std::chrono::seconds(count > 0 ? 30 : 0));
    std::ranges::sort(launches);
    return launches;
  }

  // What the opener receives for `url`.
  static std::string as_received(const std::string& url) {
    return platform::testing::as_winebrowser_passes_it(url);
  }

  std::optional<platform::testing::BrowserRecorder> m_recorder;
  std::optional<platform::testing::MarkerOnPath> m_marker;
};

TEST_F(OpenInBrowser, HandsTheWholeUrlToTheOpenerAsOneArgumentAndRepliesNull) {
  const std::string url =
      "https://example.test/a b?x=1&y=2;$(touch pwned)|`id` \"q\" 'r'"
      "&velmora_marker";
  EXPECT_EQ(reply_text(call("open_in_browser", {{"url", url}})), "null");
  // A quote goes as %22 (platform/open_url.h); the launcher writes the rest
  // in its own canonical form.
  const std::string sent =
      "https://example.test/a b?x=1&y=2;$(touch pwned)|`id` %22q%22 'r'&velmora_marker";
  EXPECT_TRUE(platform::testing::wait_for_child_interpreters(std::chrono::seconds(30)));
  EXPECT_EQ(recorded_arguments(),
            std::vector<std::string>{platform::testing::as_winebrowser_passes_it(sent)});
  EXPECT_FALSE(m_marker->ran());
}
#else
// The system opener is replaced, first on the search path, by a script that
// records the arguments of each start in a file of its own, one
// NUL-terminated record per argument.
class OpenInBrowser : public OwnCommands {
 protected:
  void SetUp() override {
    OwnCommands::SetUp();
    m_old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    m_launches = m_dir / "launches";
    fs::create_directories(m_launches);
    const fs::path bin = m_dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nf=$(mktemp '" << m_launches.string()
                                    << "/.XXXXXX') || exit 1\n"
                                       "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n"
                                       "mv \"$f\" \"$f.launch\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + m_old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", m_old_path.c_str(), 1);
    OwnCommands::TearDown();
  }

  // The argument list of every opener start so far, sorted, once at least
  // `count` were recorded (or ten seconds have passed).
  std::vector<std::vector<std::string>> recorded_launches(std::size_t count) {
    const auto recorded = [this] {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(m_launches)) {
        if (entry.path().extension() == ".launch")
          files.push_back(entry.path());
      }
      return files;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorded().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::vector<std::string>> launches;
    for (const fs::path& file : recorded()) {
      std::stringstream text;
      text << std::ifstream(file, std::ios::binary).rdbuf();
      std::vector<std::string> args;
      for (std::string arg; std::getline(text, arg, '\0');) args.push_back(arg);
      launches.push_back(std::move(args));
    }
    std::ranges::sort(launches);
    return launches;
  }

  std::vector<std::string> recorded_arguments() {
    const auto launches = recorded_launches(1);
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? std::vector<std::string>{} : launches.front();
  }

  // What the opener receives for `url`: the text as it stands.
  static std::string as_received(const std::string& url) { return url; }

  std::string m_old_path;
  fs::path m_launches;
};

TEST_F(OpenInBrowser, HandsTheWholeUrlToTheOpenerAsOneArgumentAndRepliesNull) {
  const std::string url = "https://example.test/a b?x=1&y=2;$(touch pwned)|`id` \"q\" 'r'";
  EXPECT_EQ(reply_text(call("open_in_browser", {{"url", url}})), "null");
  EXPECT_EQ(recorded_arguments(), std::vector<std::string>{url});
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenInBrowser, NoOpenerToStartIsTheBrowserFailureText) {
  setenv("PATH", (m_dir / "empty").string().c_str(), 1);
  EXPECT_EQ(reply_text(call("open_in_browser", {{"url", "https://example.test/"}})),
            "error: Failed to open system browser: " + os_error_description(ENOENT));
}
#endif

// The system's opener also starts programs and opens local files and
// settings pages. From the workstation page only web and mail addresses get
// there; the start page may hand it any text.
TEST_F(OpenInBrowser, TheWorkstationPageOpensOnlyWebAndMailAddresses) {
  const std::string refusal =
      "error: Failed to open system browser: the workstation page may open only http, https and "
      "mailto addresses";
  const std::string refused[] = {
      "file:///etc/passwd",     "javascript:alert(1)", "C:\\x.exe",
      "ms-settings:",           "/usr/bin/xterm",      "",
      " https://example.test/", "https//example.test",
  };
  for (const std::string& url : refused) {
    EXPECT_EQ(reply_text(call("open_in_browser", {{"url", url}}, kWorkstationOrigin)), refusal)
        << url;
  }
  struct Opened {
    std::string_view origin;
    std::string url;
  };
  const std::vector<Opened> opened = {
      {kWorkstationOrigin, "HTTPS://example.test/guide"},
#ifndef _WIN32
      // Wine's recorder takes one browser start at a time; it hands mailto:
      // to a mail program and a file: link to its own file manager.
      {kWorkstationOrigin, "http://example.test/"},
      {kWorkstationOrigin, "mailto:desk@example.test"},
      {host::kAssetOrigin, "file:///tmp/report.pdf"},
#endif
  };
  std::vector<std::vector<std::string>> expected;
  for (const Opened& o : opened) {
    EXPECT_EQ(reply_text(call("open_in_browser", {{"url", o.url}}, o.origin)), "null") << o.url;
    expected.push_back({as_received(o.url)});
  }
  std::ranges::sort(expected);
  // A refused text that had been started anyway would have been recorded
  // first.
  EXPECT_EQ(recorded_launches(expected.size()), expected);
}

TEST_F(OwnCommands, OpenInBrowserWithoutAUrlIsTheInvalidArgsText) {
  EXPECT_EQ(reply_text(call("open_in_browser", {{"URL", "https://example.test/"}})),
            "error: invalid args `url` for command `open_in_browser`: command open_in_browser "
            "missing required key url");
}

}  // namespace
}  // namespace velmora::bridge
