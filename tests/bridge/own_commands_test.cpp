#include "bridge/own_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/whole_file.h"
#ifdef _WIN32
#include "tests/platform/wine_browser.h"
#endif

namespace velmora::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

host::CommandReply call(std::string_view name, const json& args) {
  for (const host::Command& command : own_commands()) {
    if (command.name == name)
      return command.run(host::CommandContext{}, args);
  }
  ADD_FAILURE() << "no command " << name;
  return std::unexpected(std::string("no such command"));
}

// The reply as the page sees it: the JSON text, or "error: " and the text.
std::string reply_text(const host::CommandReply& reply) {
  return reply.has_value() ? reply->text : "error: " + reply.error();
}

class OwnCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("velmora-own-" + std::to_string(std::random_device{}()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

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

  fs::path m_dir;
};

TEST_F(OwnCommands, ReadLocalDicomFileRepliesWithBytesOrThePagesFailureText) {
  const fs::path empty = write_file("empty.dcm", "");
  const fs::path three = write_file("three.dcm", std::string("\x00\x7f\xff", 3));
  // Beyond ASCII, so a path taken in the wrong code page shows.
  const fs::path accented = write_file("\xC3\xA9t\xC3\xA9-\xE6\x97\xA5.dcm", "\x01");
  const std::string missing_parent = page_path(m_dir / "no-such-dir" / "x.dcm");
#ifdef _WIN32
  // A folder cannot be opened as a file: access is denied.
  const int folder_read_error = ERROR_ACCESS_DENIED;
#else
  const int folder_read_error = EISDIR;
#endif
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"filePath", page_path(empty)}}, "[]"},
      {{{"filePath", page_path(three)}, {"other", 1}}, "[0,127,255]"},
      {{{"filePath", page_path(accented)}}, "[1]"},
      {{{"filePath", page_path(m_dir)}},
       "error: Failed to read file: " + os_error_description(folder_read_error)},
      {{{"filePath", missing_parent}}, "error: File does not exist: " + missing_parent},
      // The path is quoted as the page passed it, not resolved.
      {{{"filePath", "no-such-dir/../x.dcm"}}, "error: File does not exist: no-such-dir/../x.dcm"},
      {{{"file_path", page_path(three)}},
       "error: invalid args `filePath` for command `read_local_dicom_file`: command "
       "read_local_dicom_file missing required key filePath"},
      {{{"filePath", 5}},
       "error: invalid args `filePath` for command `read_local_dicom_file`: invalid type: "
       "integer `5`, expected a string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reply_text(call("read_local_dicom_file", c.args)), c.expected) << c.args;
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
  const auto specs = nlohmann::ordered_json::parse(reply->text);
  EXPECT_EQ(specs.dump(), reply->text);  // no whitespace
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
// records the arguments it was given, one per NUL-terminated record.
class OpenInBrowser : public OwnCommands {
 protected:
  void SetUp() override {
    OwnCommands::SetUp();
    m_old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    m_record = m_dir / "argv";
    const fs::path bin = m_dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << m_record.string()
        << ".tmp'\nmv '" << m_record.string() << ".tmp' '" << m_record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + m_old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", m_old_path.c_str(), 1);
    OwnCommands::TearDown();
  }

  std::vector<std::string> recorded_arguments() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(m_record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::stringstream text;
    text << std::ifstream(m_record, std::ios::binary).rdbuf();
    std::vector<std::string> args;
    for (std::string arg; std::getline(text, arg, '\0');) args.push_back(arg);
    return args;
  }

  std::string m_old_path;
  fs::path m_record;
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

TEST_F(OwnCommands, OpenInBrowserWithoutAUrlIsTheInvalidArgsText) {
  EXPECT_EQ(reply_text(call("open_in_browser", {{"URL", "https://example.test/"}})),
            "error: invalid args `url` for command `open_in_browser`: command open_in_browser "
            "missing required key url");
}

}  // namespace
}  // namespace velmora::bridge
