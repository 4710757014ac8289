// Installation on this machine: real ZIP archives made with libzip, real
// files in a real temporary folder, and a real started "installer" (a shell
// script standing in for setup.exe) that records the arguments it got.

#include "update/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/temp_files.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("velmora-installer-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // A ZIP holding `entries` in this order; a name ending in "/" is a folder.
  std::string make_zip(const Entries& entries) {
    const fs::path file = m_root / "made.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
      if (name.ends_with('/')) {
        EXPECT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
        continue;
      }
      zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0) << name;
      // Stored, so a test can damage a known byte of the content.
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string bytes = read_file(file);
    fs::remove(file);
    return bytes;
  }

  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(m_root)) found.push_back(entry.path());
    return found;
  }

  fs::path m_root;
};

TEST_F(InstallerTest, PackageKindFromTheFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"M", std::nullopt},
      {"MZ", PackageKind::Nsis},
      {"MZ\x90\x00\x03"s, PackageKind::Nsis},
      {"PK\x03\x04"s, PackageKind::Zip},
      {"PK\x05\x06 empty archive"s, PackageKind::Zip},
      {"PK\x07\x08"s, PackageKind::Zip},
      {"PK00PK\x03\x04"s, PackageKind::Zip},
      {"PK\x03"s, std::nullopt},      // too short for a ZIP mark
      {"PK\x01\x02"s, std::nullopt},  // a central-directory record is no start
      {"PK00PK\x05\x06"s, std::nullopt},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, PackageKind::Msi},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt},  // signature cut short
      {"#!/bin/sh\n", std::nullopt},
      {"\x7f"
       "ELF"s,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = detect_package_kind(c.bytes);
    if (c.kind.has_value()) {
      ASSERT_TRUE(kind.has_value()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(*kind, *c.kind) << testing::PrintToString(c.bytes);
    } else {
      ASSERT_FALSE(kind.has_value()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(kind.error().message, "invalid updater binary format");
    }
  }
}

TEST_F(InstallerTest, UpdateFolderIsNamedRandomlyOwnerOnlyAndNeverReused) {
  const std::regex form(R"(Velmora-1\.2\.0-updater-[A-Za-z0-9]{6})");
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto folder = create_update_folder(m_root, "Velmora", "1.2.0");
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(folder->parent_path(), m_root);
    const std::string name = folder->filename().string();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    names.insert(name);
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
  }
  EXPECT_EQ(names.size(), 20u);

  // Creation is exclusive: a folder, a file or a link already under the name
  // is reported as taken, never adopted.
  fs::create_directory(m_root / "taken-folder");
  std::ofstream(m_root / "taken-file") << "keep";
  fs::create_directory_symlink(m_root / "taken-folder", m_root / "taken-link");
  for (const char* taken : {"taken-folder", "taken-file", "taken-link"}) {
    auto created = platform::create_private_directory(m_root / taken);
    ASSERT_TRUE(created.has_value()) << taken;
    EXPECT_FALSE(*created) << taken;
  }
  EXPECT_EQ(read_file(m_root / "taken-file"), "keep");

  auto missing_parent = create_update_folder(m_root / "no" / "such", "Velmora", "1.2.0");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().message, "No such file or directory (os error 2)");
}

TEST_F(InstallerTest, NewFilesNeverReplaceExistingOnes) {
  ASSERT_TRUE(platform::write_new_file(m_root / "a", "first").has_value());
  auto again = platform::write_new_file(m_root / "a", "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "File exists (os error 17)");
  EXPECT_EQ(read_file(m_root / "a"), "first");
}

TEST_F(InstallerTest, ArchiveIsExtractedAndTheExactExtensionDecides) {
  struct Case {
    Entries entries;
    std::string chosen;  // empty: none found
    PackageKind kind = PackageKind::Nsis;
  };
  const std::vector<Case> cases = {
      {{{"readme.txt", "r"}, {"setup.exe", "MZ"}}, "setup.exe", PackageKind::Nsis},
      {{{"Velmora.msi", "x"}}, "Velmora.msi", PackageKind::Msi},
      {{{"SETUP.EXE", "MZ"}}, ""},
      {{{"Setup.Msi", "x"}, {"setup.exe.txt", "x"}, {"setupexe", "x"}}, ""},
      // Only top-level entries count; nested ones are extracted all the same.
      {{{"bin/", ""}, {"bin/setup.exe", "MZ"}, {"bin/x/y.txt", "y"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const fs::path folder = m_root / "out";
    fs::remove_all(folder);
    fs::create_directory(folder);
    auto extracted = extract_archive(make_zip(c.entries), folder);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
    for (const auto& [name, content] : c.entries) {
      if (!name.ends_with('/')) {
        EXPECT_EQ(read_file(folder / name), content) << name;
      }
    }
    auto found = find_installer(folder);
    if (c.chosen.empty()) {
      ASSERT_FALSE(found.has_value()) << found->path;
      EXPECT_EQ(found.error().message, "binary for the current target not found in the archive");
    } else {
      ASSERT_TRUE(found.has_value()) << c.chosen;
      EXPECT_EQ(found->path, folder / c.chosen);
      EXPECT_EQ(found->kind, c.kind);
    }
  }
}

TEST_F(InstallerTest, EntriesLeadingOutsideTheFolderRefuseTheWholeArchive) {
  const std::vector<std::string> bad_names = {
      "../evil.exe",         "../../evil.exe",
      "docs/../../evil.exe", "/tmp/evil.exe",
      "..\\evil.exe",        "sub\\..\\..\\evil.exe",
      "C:evil.exe",          "C:/evil.exe",
      "C:\\evil.exe",        "..",
  };
  const fs::path folder = m_root / "a" / "b";
  for (const std::string& bad : bad_names) {
    fs::remove_all(m_root / "a");
    fs::create_directories(folder);
    auto extracted = extract_archive(make_zip({{"setup.exe", "good"}, {bad, "evil"}}), folder);
    ASSERT_FALSE(extracted.has_value()) << bad;
    EXPECT_NE(extracted.error().message.find("`" + bad + "`"), std::string::npos)
        << extracted.error().message;
    // Nothing at all was written: not the bad entry, not the good one before it.
    EXPECT_TRUE(fs::is_empty(folder)) << bad;
    EXPECT_FALSE(fs::exists(m_root / "a" / "evil.exe")) << bad;
    EXPECT_FALSE(fs::exists(m_root / "evil.exe")) << bad;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil.exe"));
}

TEST_F(InstallerTest, DamagedArchiveFailsWithTheReadersMessage) {
  std::string damaged = make_zip({{"setup.exe", std::string(4096, 'x')}});
  damaged.resize(damaged.size() - 30);  // cut into the central directory
  const fs::path folder = m_root / "out";
  fs::create_directory(folder);
  auto extracted = extract_archive(damaged, folder);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().message, "Not a zip archive");

  std::string corrupt = make_zip({{"setup.exe", std::string(4096, 'x')}});
  corrupt[40] = static_cast<char>(corrupt[40] ^ 0x55);  // inside the stored data
  auto bad_data = extract_archive(corrupt, folder);
  ASSERT_FALSE(bad_data.has_value());
  EXPECT_EQ(bad_data.error().message, "CRC error");
}

// What the window shell was asked to do, in order.
struct HookLog {
  std::vector<std::string> calls;
  InstallHooks hooks() {
    return {[this] { calls.push_back("cleanup"); }, [this] { calls.push_back("show"); },
            [this](int code) { calls.push_back("exit " + std::to_string(code)); }};
  }
};

PendingUpdate pending(bool restart) {
  PendingUpdate update;
  update.version = "1.2.0";
  update.product_name = "Velmora";
  update.restart_after_install = restart;
  update.argv = {"/opt/velmora/velmora", "--study", "two words", ""};
  return update;
}

class InstallFlowTest : public InstallerTest {
 protected:
  // A stand-in installer: writes each argument in brackets to `m_record`.
  std::string recording_script() const {
    return "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
           (m_root / "record.tmp").string() + "'\nmv '" + (m_root / "record.tmp").string() + "' '" +
           m_record.string() + "'\n";
  }
  std::string wait_for_record() const {
    for (int i = 0; i < 100 && !fs::exists(m_record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_file(m_record);
  }
  fs::path m_record =
      fs::temp_directory_path() / ("velmora-installer-record-" + std::to_string(::getpid()));
  void TearDown() override {
    fs::remove(m_record);
    InstallerTest::TearDown();
  }
};

TEST_F(InstallFlowTest, ZippedInstallerIsStartedWithTheUpdateParametersThenTheProcessEnds) {
  struct Case {
    bool restart;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, "[/P][/UPDATE][/R][/ARGS][--study][two words][]"},
      {false, "[/P][/UPDATE]"},
  };
  for (const Case& c : cases) {
    fs::remove(m_record);
    HookLog log;
    auto installed =
        install_update_in(m_root, make_zip({{"notes.txt", "n"}, {"setup.exe", recording_script()}}),
                          pending(c.restart), log.hooks());
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"cleanup", "exit 0"}));
    // Separate arguments, no shell between: the blank and the empty argument
    // arrive as they were.
    EXPECT_EQ(wait_for_record(), c.expected);
  }
}

TEST_F(InstallFlowTest, InstallerThatDoesNotStartIsDeletedAndTheWindowsComeBack) {
  using namespace std::string_literals;
  struct Case {
    std::string package;
    std::string file;  // the installer written into the update folder
    std::string error;
  };
  const std::vector<Case> cases = {
      // Not something this system can execute.
      {"MZ\x90\x00 not a real executable"s, "Velmora-1.2.0-installer.exe",
       "Exec format error (os error 8)"},
      // msiexec does not exist here.
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package"s, "Velmora-1.2.0-installer.msi",
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    for (const fs::path& old : folders()) fs::remove_all(old);
    HookLog log;
    auto installed = install_update_in(m_root, c.package, pending(true), log.hooks());
    ASSERT_FALSE(installed.has_value()) << c.file;
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos)
        << installed.error().message;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"cleanup", "show"}));
    // The folder stays, the file in it is gone.
    const std::vector<fs::path> made = folders();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::is_empty(made[0])) << c.file;
  }
}

TEST_F(InstallFlowTest, PackagesThatCannotBeInstalledLeaveTheWindowsAlone) {
  struct Case {
    std::string package;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x", "invalid updater binary format"},
      {"GIF89a", "invalid updater binary format"},
      {make_zip({{"SETUP.EXE", "MZ"}}), "binary for the current target not found in the archive"},
      {make_zip({{"../setup.exe", "MZ"}}),
       "invalid archive entry `../setup.exe`: its path leads outside the folder the archive is "
       "extracted to"},
  };
  for (const Case& c : cases) {
    HookLog log;
    auto installed = install_update_in(m_root, c.package, pending(true), log.hooks());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_TRUE(log.calls.empty()) << c.error;  // nothing hidden, so nothing to show again
  }
}

}  // namespace
}  // namespace velmora::update
