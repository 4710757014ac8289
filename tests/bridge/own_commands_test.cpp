#include "bridge/own_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "platform/system_info.h"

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

  fs::path write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(m_dir / name, std::ios::binary) << bytes;
    return m_dir / name;
  }

  fs::path m_dir;
};

TEST_F(OwnCommands, ReadLocalDicomFileRepliesWithBytesOrThePagesFailureText) {
  const fs::path empty = write_file("empty.dcm", "");
  const fs::path three = write_file("three.dcm", std::string("\x00\x7f\xff", 3));
  const std::string missing_parent = (m_dir / "no-such-dir" / "x.dcm").string();
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"filePath", empty.string()}}, "[]"},
      {{{"filePath", three.string()}, {"other", 1}}, "[0,127,255]"},
      {{{"filePath", m_dir.string()}},
       "error: Failed to read file: " + os_error_description(EISDIR)},
      {{{"filePath", missing_parent}}, "error: File does not exist: " + missing_parent},
      // The path is quoted as the page passed it, not resolved.
      {{{"filePath", "no-such-dir/../x.dcm"}}, "error: File does not exist: no-such-dir/../x.dcm"},
      {{{"file_path", three.string()}},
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
  EXPECT_EQ(specs["os_name"], "linux");
  EXPECT_EQ(specs["arch"], "x86_64");
  EXPECT_EQ(specs["gpu_accelerated"], true);
}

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
  EXPECT_EQ(reply_text(call("open_in_browser", {{"URL", "https://example.test/"}})),
            "error: invalid args `url` for command `open_in_browser`: command open_in_browser "
            "missing required key url");
}

}  // namespace
}  // namespace velmora::bridge
