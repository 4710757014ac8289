// Installation on this machine: real ZIP archives made with libzip, real
// files in a real temporary folder, and a real started "installer": a program
// of the test's own (installer_stand_in.cpp) that records how it was started.
// On Windows it is started through ShellExecuteW, elsewhere directly.

#include "update/installer.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/installer_launch.h"
#include "platform/paths.h"
#include "platform/temp_files.h"
#include "tests/files.h"
#include "tests/logging/test_support.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;
using logging::testing::read_file;

// ---- what differs between the systems ----

#ifdef _WIN32
constexpr int kNoSuchFolder = ERROR_PATH_NOT_FOUND;
constexpr int kFileExists = ERROR_FILE_EXISTS;
#else
constexpr int kNoSuchFolder = ENOENT;
constexpr int kFileExists = EEXIST;
#endif

// An OS failure's text: "{description} (os error {code})". The description
// is pinned only where it is the C library's; Windows' wording (and Wine's,
// which differs) is not.
void expect_os_error(const std::string& message, int code, std::string_view posix_description) {
#ifdef _WIN32
  (void)posix_description;
  EXPECT_TRUE(std::regex_match(message, std::regex(fmt::format(R"(.+ \(os error {}\))", code))))
      << message;
#else
  EXPECT_EQ(message, fmt::format("{} (os error {})", posix_description, code));
#endif
}

void set_environment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring wide_name = fs::path(name).wstring();
  SetEnvironmentVariableW(wide_name.c_str(),
                          value.has_value() ? fs::path(*value).wstring().c_str() : nullptr);
#else
  if (value.has_value())
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

std::optional<std::string> environment(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = fs::path(name).wstring();
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0)
    return std::nullopt;
  std::wstring value(length, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), length));
  return fs::path(value).string();
#else
  const char* value = ::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
#endif
}

// The user's temporary folder as the system itself names it, asked here
// without the platform layer.
fs::path system_temp_folder() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length > 3 && buffer[length - 1] == L'\\')
    --length;  // the trailing backslash it comes with
  return fs::path(std::wstring(buffer, length));
#else
  const char* tmpdir = ::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
#endif
}

// A folder that may still hold a program that is just ending: Windows keeps
// a running program's file, so the removal is tried again for a while.
void remove_folder(const fs::path& folder) {
  std::error_code error;
  for (int i = 0; i < 100; ++i) {
    fs::remove_all(folder, error);
    if (!error)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "could not remove " << folder << ": " << error.message();
}

// ---- archives and folders ----

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }

  // A ZIP holding `entries` in this order, made in memory; a name ending in
  // "/" is a folder.
  static std::string make_zip(const Entries& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    EXPECT_NE(buffer, nullptr);
    zip_source_keep(buffer);  // it holds the archive once zip_close has written it
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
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
    std::string bytes;
    // An archive without entries is not written at all: no bytes, as an
    // empty file would be.
    if (!zip_source_is_deleted(buffer)) {
      EXPECT_EQ(zip_source_open(buffer), 0);
      char piece[65536];
      for (zip_int64_t n; (n = zip_source_read(buffer, piece, sizeof piece)) > 0;)
        bytes.append(piece, static_cast<std::size_t>(n));
      zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
  }

  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root())) found.push_back(entry.path());
    return found;
  }

  const fs::path& root() const { return m_dir.path(); }

 private:
  logging::testing::TempDir m_dir;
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
    auto folder = create_update_folder(root(), "Velmora", "1.2.0");
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(folder->parent_path(), root());
    const std::string name = folder->filename().string();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(fs::is_directory(*folder)) << name;
    names.insert(name);
#ifndef _WIN32
    // Windows: the temporary folder's own access rules, which are the user's.
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
#endif
  }
  EXPECT_EQ(names.size(), 20u);

  // Creation is exclusive: a folder, a file or a link already under the name
  // is reported as taken, never adopted.
  fs::create_directory(root() / "taken-folder");
  logging::testing::write_file(root() / "taken-file", "keep");
  std::vector<std::string> taken = {"taken-folder", "taken-file"};
  std::error_code no_link;
  fs::create_directory_symlink(root() / "taken-folder", root() / "taken-link", no_link);
  if (!no_link)  // Windows lets only some users make links
    taken.push_back("taken-link");
  for (const std::string& name : taken) {
    auto created = platform::create_private_directory(root() / name);
    ASSERT_TRUE(created.has_value()) << name;
    EXPECT_FALSE(*created) << name;
  }
  EXPECT_EQ(read_file(root() / "taken-file"), "keep");

  auto missing_parent = create_update_folder(root() / "no" / "such", "Velmora", "1.2.0");
  ASSERT_FALSE(missing_parent.has_value());
  expect_os_error(missing_parent.error().message, kNoSuchFolder, "No such file or directory");
  EXPECT_EQ(missing_parent.error().os_code, kNoSuchFolder);
}

TEST_F(InstallerTest, NewFilesNeverReplaceExistingOnes) {
  ASSERT_TRUE(platform::write_new_file(root() / "a", "first").has_value());
  auto again = platform::write_new_file(root() / "a", "second");
  ASSERT_FALSE(again.has_value());
  expect_os_error(again.error().message, kFileExists, "File exists");
  EXPECT_EQ(read_file(root() / "a"), "first");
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
      // On Windows too, where the file system would open it under either case.
      {{{"SETUP.EXE", "MZ"}}, ""},
      {{{"Setup.Msi", "x"}, {"setup.exe.txt", "x"}, {"setupexe", "x"}}, ""},
      // Only top-level entries count; nested ones are extracted all the same.
      {{{"bin/", ""}, {"bin/setup.exe", "MZ"}, {"bin/x/y.txt", "y"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const fs::path folder = root() / "out";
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
  const fs::path folder = root() / "a" / "b";
  for (const std::string& bad : bad_names) {
    fs::remove_all(root() / "a");
    fs::create_directories(folder);
    auto extracted = extract_archive(make_zip({{"setup.exe", "good"}, {bad, "evil"}}), folder);
    ASSERT_FALSE(extracted.has_value()) << bad;
    EXPECT_NE(extracted.error().message.find("`" + bad + "`"), std::string::npos)
        << extracted.error().message;
    // Nothing at all was written: not the bad entry, not the good one before it.
    EXPECT_TRUE(fs::is_empty(folder)) << bad;
    EXPECT_FALSE(fs::exists(root() / "a" / "evil.exe")) << bad;
    EXPECT_FALSE(fs::exists(root() / "evil.exe")) << bad;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil.exe"));
}

TEST_F(InstallerTest, DamagedArchiveFailsWithTheReadersMessage) {
  std::string damaged = make_zip({{"setup.exe", std::string(4096, 'x')}});
  damaged.resize(damaged.size() - 30);  // cut into the central directory
  const fs::path folder = root() / "out";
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

// ---- the install path up to the installer's start ----

// What the window shell was asked to do, in order.
struct HookLog {
  std::vector<std::string> calls;
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // The run's end comes while the windows are being cleaned up.
  bool cancel_during_cleanup = false;
  InstallHooks hooks() {
    return {[this] {
              calls.push_back("cleanup");
              if (cancel_during_cleanup)
                cancel->cancel();
            },
            [this] { calls.push_back("show"); },
            [this](int code) { calls.push_back("exit " + std::to_string(code)); }, cancel};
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

// How the stand-in installer was started (installer_stand_in.cpp).
struct Record {
  fs::path program;
  std::string command_line;  // Windows only: as the system handed it over
  std::string arguments;     // "[first][second]..."
  std::string show;          // Windows only: the show command it was given
};

#ifdef _WIN32
// The command line's parameters: what follows the program, which the system
// puts first (in double quotes when ShellExecuteW wrote it).
std::string parameters_of(const std::string& command_line) {
  std::size_t end =
      command_line.starts_with('"') ? command_line.find('"', 1) + 1 : command_line.find(' ');
  if (end == std::string::npos || end >= command_line.size())
    return {};
  return command_line.substr(end + 1);
}
#endif

class InstallFlowTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    auto self = platform::executable_path();
    ASSERT_TRUE(self.has_value()) << self.error().message;
    m_stand_in = self->parent_path() / VELMORA_INSTALLER_STAND_IN_NAME;
    m_stand_in_bytes = read_file(m_stand_in);
    ASSERT_GT(m_stand_in_bytes.size(), 2u) << m_stand_in;
    m_record = root() / "record";
    set_environment("VELMORA_INSTALLER_RECORD", m_record.string());
  }
  void TearDown() override {
    set_environment("VELMORA_INSTALLER_RECORD", std::nullopt);
    for (const fs::path& folder : m_made) remove_folder(folder);
    remove_folder(root());  // before TempDir, which gives up at once
  }

  std::optional<Record> wait_for_record() {
    const std::string text = test_env::read_once_written(m_record, std::chrono::seconds(10));
    if (text.empty())
      return std::nullopt;
    fs::remove(m_record);
    const std::size_t first = text.find('\n');
    const std::size_t second = text.find('\n', first + 1);
    const std::size_t third = text.find('\n', second + 1);
    if (third == std::string::npos)
      return std::nullopt;
    return Record{fs::path(std::u8string(text.begin(), text.begin() + first)),
                  text.substr(first + 1, second - first - 1),
                  text.substr(second + 1, third - second - 1),
                  text.substr(third + 1, text.size() - third - 2)};
  }

  fs::path m_stand_in;
  std::string m_stand_in_bytes;
  fs::path m_record;
  std::vector<fs::path> m_made;  // update folders made outside root()
};

TEST_F(InstallFlowTest, InstallerIsStartedFromTheTemporaryFolderWithTheUpdateParameters) {
  struct Case {
    const char* name;
    std::string package;
    std::string file;  // the installer's name in the update folder
    bool restart;
    std::string arguments;   // as the installer's C runtime splits them
    std::string parameters;  // Windows: the text after the program
    // Where the update folder goes; none: the system's temporary folder.
    std::optional<fs::path> temp_root = std::nullopt;
  };
  const std::string zip = make_zip({{"notes.txt", "n"}, {"setup.exe", m_stand_in_bytes}});
  const std::string with_restart = "[/P][/UPDATE][/R][/ARGS][--study][two words][]";
  const std::string with_restart_text = R"(/P /UPDATE /R /ARGS --study "two words" "")";
  // A user name beyond ASCII and with a blank shows in the temporary folder.
  const fs::path wide_root = root() / fs::path(u8"Zoë Ω 東京");
  fs::create_directory(wide_root);
  std::vector<Case> cases = {
      {"ZIP, restart", zip, "setup.exe", true, with_restart, with_restart_text},
      {"ZIP, no restart", zip, "setup.exe", false, "[/P][/UPDATE]", "/P /UPDATE"},
      {"ZIP, folder beyond ASCII", zip, "setup.exe", true, with_restart, with_restart_text,
       wide_root},
  };
#ifdef _WIN32
  // The stand-in itself is a Windows executable ("MZ"): written whole under
  // a name of the update's own.
  cases.push_back({"bare installer", m_stand_in_bytes, "Velmora-1.2.0-installer.exe", true,
                   with_restart, with_restart_text});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = c.temp_root.value_or(system_temp_folder());
    HookLog log;
    auto installed = c.temp_root.has_value()
                         ? install_update_in(temp, c.package, pending(c.restart), log.hooks())
                         : install_update(c.package, pending(c.restart), log.hooks());
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"cleanup", "exit 0"}));

    auto record = wait_for_record();
    ASSERT_TRUE(record.has_value()) << "the installer did not run";
    const fs::path folder = record->program.parent_path();
    m_made.push_back(folder);
    EXPECT_EQ(record->program.filename(), c.file);
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex(R"(Velmora-1\.2\.0-updater-[A-Za-z0-9]{6})")))
        << folder;
#ifdef _WIN32
    EXPECT_EQ(folder.parent_path(), temp);
#else
    // The stand-in saw its path with links resolved.
    EXPECT_TRUE(fs::equivalent(folder.parent_path(), temp)) << folder << " " << temp;
#endif
    // Separate arguments on POSIX, one quoted text on Windows: the blank and
    // the empty argument arrive as they were.
    EXPECT_EQ(record->arguments, c.arguments);
#ifdef _WIN32
    EXPECT_EQ(parameters_of(record->command_line), c.parameters) << record->command_line;
    EXPECT_EQ(record->show, std::to_string(SW_SHOWNORMAL));
#endif
  }
}

// Once the run is ending no installer starts, whenever the end comes: before
// the installation (nothing is written) or while the windows are cleaned up
// (the installer written is deleted again). The run's exit code stands.
TEST_F(InstallFlowTest, AnEndingRunStartsNoInstaller) {
  const std::string zip = make_zip({{"setup.exe", m_stand_in_bytes}});
  struct Case {
    const char* name;
    bool cancel_before;
    std::vector<std::string> calls;
    std::size_t folders;
  };
  const Case cases[] = {
      {"ended before the installation", true, {}, 0},
      {"ended during the clean-up", false, {"cleanup"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& old : folders()) remove_folder(old);
    HookLog log;
    if (c.cancel_before)
      log.cancel->cancel();
    log.cancel_during_cleanup = true;
    auto installed = install_update_in(root(), zip, pending(true), log.hooks());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, kCancelledText);
    EXPECT_EQ(log.calls, c.calls);
    const std::vector<fs::path> made = folders();
    ASSERT_EQ(made.size(), c.folders);
    if (!made.empty()) {
      EXPECT_TRUE(fs::is_empty(made[0]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(m_record)) << "an installer ran";
  }
}

// msiexec is found through SYSTEMROOT, which here names a folder of the
// test's own whose System32\msiexec.exe is the stand-in: the line Windows'
// msiexec would get. (Elsewhere "windows\System32\msiexec.exe" is one file
// name, backslashes and all, which is enough to see the separate arguments.)
TEST_F(InstallFlowTest, MsiPackageGoesToMsiexecWithTheInstallParameters) {
  const fs::path system_root = root() / "windows";
#ifdef _WIN32
  fs::create_directories(system_root / "System32");
  const fs::path msiexec = system_root / "System32" / "msiexec.exe";
#else
  const fs::path msiexec = system_root.string() + "\\System32\\msiexec.exe";
#endif
  fs::copy_file(m_stand_in, msiexec);
  fs::permissions(msiexec, fs::perms::owner_all);
  const fs::path updates = root() / "updates";
  fs::create_directory(updates);

  struct Case {
    bool restart;
    std::string arguments;   // POSIX
    std::string parameters;  // Windows; {} is the package's path
  };
  const Case cases[] = {
      {true,
       R"([/i][{}][/passive][/promptrestart][AUTOLAUNCHAPP=True][LAUNCHAPPARGS="--study ""two words"" """""])",
       R"(/i "{}" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--study ""two words"" """"")"},
      {false, "[/i][{}][/passive][/promptrestart]", R"(/i "{}" /passive /promptrestart)"},
  };
  const std::optional<std::string> saved_root = environment("SYSTEMROOT");
  set_environment("SYSTEMROOT", system_root.string());
  for (const Case& c : cases) {
    for (const fs::path& old : fs::directory_iterator(updates)) fs::remove_all(old);
    HookLog log;
    auto installed = install_update_in(updates, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package",
                                       pending(c.restart), log.hooks());
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"cleanup", "exit 0"}));
    auto record = wait_for_record();
    ASSERT_TRUE(record.has_value()) << "msiexec did not run";
    EXPECT_TRUE(fs::equivalent(record->program, msiexec)) << record->program;

    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(updates)) made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u);
    const fs::path package = made[0] / "Velmora-1.2.0-installer.msi";
    // Started, so the package stays for msiexec.
    EXPECT_TRUE(fs::exists(package));
#ifdef _WIN32
    EXPECT_EQ(parameters_of(record->command_line),
              fmt::format(fmt::runtime(c.parameters), package.string()));
#else
    EXPECT_EQ(record->arguments, fmt::format(fmt::runtime(c.arguments), package.string()));
#endif
  }
  set_environment("SYSTEMROOT", saved_root);
}

TEST_F(InstallFlowTest, InstallerThatDoesNotStartIsDeletedAndTheWindowsComeBack) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string package;
    std::optional<std::string> system_root;  // none: as it is
    std::string file;                        // the installer written into the update folder
    // The OS error codes that may come (the C library's text on POSIX);
    // none: whatever ShellExecuteW answers.
    std::vector<int> codes;
    std::string posix_description;
  };
  const std::vector<Case> cases = {
      // ShellExecuteW answers for the file or for its folder.
      {"msiexec missing",
       "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package"s,
       (root() / "no-windows").string(),
       "Velmora-1.2.0-installer.msi",
#ifdef _WIN32
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
#else
       {ENOENT},
#endif
       "No such file or directory"},
#ifdef _WIN32
      {"not a real executable",
       "MZ\x90\x00 not a real executable"s,
       std::nullopt,
       "Velmora-1.2.0-installer.exe",
       {},
       ""},
#else
      {"not a real executable",
       "MZ\x90\x00 not a real executable"s,
       std::nullopt,
       "Velmora-1.2.0-installer.exe",
       {ENOEXEC},
       "Exec format error"},
#endif
  };
  const std::optional<std::string> saved_root = environment("SYSTEMROOT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& old : folders()) remove_folder(old);
    if (c.system_root.has_value())
      set_environment("SYSTEMROOT", c.system_root);
    HookLog log;
    auto installed = install_update_in(root(), c.package, pending(true), log.hooks());
    set_environment("SYSTEMROOT", saved_root);
    ASSERT_FALSE(installed.has_value()) << c.file;
    const Error& error = installed.error();
    if (!c.codes.empty()) {
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), error.os_code), c.codes.end())
          << error.message;
      expect_os_error(error.message, error.os_code, c.posix_description);
    } else {
      // ShellExecuteW's answers are 32 or below; those that are OS error
      // codes carry the system's text for them, the others a text of ours.
      EXPECT_TRUE(error.os_code >= 0 && error.os_code <= 32) << error.os_code;
      if (error.message.find("(os error") != std::string::npos)
        expect_os_error(error.message, error.os_code, "");
      else
        EXPECT_FALSE(error.message.empty());
    }
    EXPECT_EQ(log.calls, (std::vector<std::string>{"cleanup", "show"}));
    // The folder stays, the file in it is gone.
    const std::vector<fs::path> made = folders();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::is_empty(made[0])) << c.file;
  }
}

// Straight to the launcher: a program that is not there.
TEST_F(InstallFlowTest, MissingInstallerFailsWithTheSystemsText) {
  const fs::path missing = root() / "gone" / "setup.exe";
  auto started = platform::start_installer({missing, {"/P"}, "/P"});
  ASSERT_FALSE(started.has_value());
#ifdef _WIN32
  // The file, or its folder, is not found: ShellExecuteW's 2 or 3.
  const int code = started.error().os_code;
  EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) << code;
  expect_os_error(started.error().message, code, "");
#else
  expect_os_error(started.error().message, ENOENT, "No such file or directory");
#endif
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
    auto installed = install_update_in(root(), c.package, pending(true), log.hooks());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_TRUE(log.calls.empty()) << c.error;  // nothing hidden, so nothing to show again
  }
}

}  // namespace
}  // namespace velmora::update
