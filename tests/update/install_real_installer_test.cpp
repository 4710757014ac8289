// An update installed by a real installer, on Windows (under Wine here): the
// Velmora installers and MSI packages that scripts/package-windows.sh built
// with makensis and wixl for the tests (tests/packaging-windows/), the newer
// ones packed in a ZIP and signed by the real minisign tool while building.
// Version 1.0.0 is
// installed first; the updater then downloads 1.0.1 from a loopback server,
// verifies it and installs it as the program would, and the new version must
// be in place and started with the program's arguments.
//
// The installers package the tests' recording program as velmora.exe: the
// real program cannot start under Wine, which has no WebView2 runtime, and
// the recorder writes down which program the installer started, and how
// (tests/packaging-windows/app_recorder.cpp). The test runs in the installer
// tests' Wine prefix (installer_prefix.sh), whose null display driver lets
// the /P progress window exist without a display.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/files.h"
#include "tests/logging/test_support.h"
#include "tests/update/loopback_server.h"
#include "tests/update/minisign_tool.h"
#include "update/download.h"
#include "update/installer.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using logging::testing::read_file;

const wchar_t* const kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora";
const fs::path kInstallers = fs::path(VELMORA_INSTALLERS);

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::wstring registry_text(const wchar_t* value) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, value, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS)
    return {};
  return buffer;
}

// Runs a program with the given command line and waits for it; its exit code.
DWORD run_and_wait(const std::wstring& command_line) {
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return GetLastError() | 0x80000000u;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// The uninstaller run in place (NSIS's _?=), so it can be waited for; it
// leaves itself and its folder behind, which go afterwards.
void uninstall(const fs::path& folder) {
  if (!fs::exists(folder / "uninstall.exe"))
    return;
  run_and_wait(L"\"" + (folder / "uninstall.exe").wstring() + L"\" /S _?=" + folder.wstring());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The two kinds of package the updater installs: the NSIS installer, for the
// user, and the MSI, for the machine through msiexec.
struct PackageCase {
  const char* kind;                    // the installer kind the installed program reads
  const char* first;                   // the installed 1.0.0, under kInstallers
  const char* update;                  // the signed ZIP of 1.0.1, under kInstallers
  const char* staged;                  // 1.0.1's velmora.exe as packaged, under kInstallers
  std::vector<std::string> arguments;  // the program's own, to come back unchanged
};

void PrintTo(const PackageCase& package, std::ostream* out) {
  *out << package.kind;
}

const PackageCase kPackages[] = {
    // Blanks, an empty argument, letters beyond ASCII, a quote, a trailing
    // backslash and a slash: each must reach the new program as it was.
    {"nsis",
     "1.0.0/Velmora_1.0.0_x64-setup.exe",
     "update-1.0.1",
     "1.0.1/stage-1.0.1/velmora.exe",
     {"--study", "two words", "", "Zoë Ω 東京", R"(say "hi")", R"(C:\studies\with blank\)",
      "/open"}},
    // Wine's msiexec drops the doubled quotes of LAUNCHAPPARGS that Windows'
    // keeps: arguments with blanks or quotes cannot come through here.
    {"msi",
     "1.0.0/Velmora_1.0.0_x64.msi",
     "update-msi-1.0.1",
     "1.0.1/stage-msi-1.0.1/velmora.exe",
     {"--study", "1.2.840.10008", "Zoë-Ω-東京", "/open"}},
};

bool is_msi(const PackageCase& package) {
  return std::string_view(package.kind) == "msi";
}

std::wstring msiexec(const char* action, const fs::path& package) {
  return L"msiexec " + std::wstring(action, action + 2) + L" \"" + package.wstring() + L"\" /qn";
}

// Removes whatever either version of the package installed.
void remove_installed(const PackageCase& package) {
  if (is_msi(package)) {
    for (const char* version : {"1.0.0", "1.0.1"})
      run_and_wait(
          msiexec("/x", kInstallers / version / (std::string("Velmora_") + version + "_x64.msi")));
  } else if (const std::wstring left = registry_text(L"InstallLocation"); !left.empty()) {
    uninstall(left);
  }
}

class RealInstallerTest : public ::testing::TestWithParam<PackageCase> {
 protected:
  void SetUp() override {
    const PackageCase& package = GetParam();
    const std::string update = package.update;
    for (const std::string& name : {std::string(package.first), update + "/update.zip",
                                    update + "/update.zip.minisig", update + "/key.pub"})
      ASSERT_TRUE(fs::exists(kInstallers / name)) << kInstallers / name;
    m_record = m_dir.path() / "started.json";
    SetEnvironmentVariableW(L"VELMORA_RECORDER_OUT", m_record.wstring().c_str());

    // A leftover of an interrupted run, then the installed version 1.0.0.
    remove_installed(package);
    const fs::path first = kInstallers / package.first;
    if (is_msi(package)) {
      ASSERT_EQ(run_and_wait(msiexec("/i", first)), 0u);
      const wchar_t* program_files = _wgetenv(L"ProgramW6432");
      ASSERT_NE(program_files, nullptr);
      m_folder = fs::path(program_files) / "Velmora";
      ASSERT_TRUE(fs::exists(m_folder / "velmora.exe")) << "1.0.0 installed no program";
    } else {
      ASSERT_EQ(run_and_wait(L"\"" + first.wstring() + L"\" /S"), 0u);
      m_folder = registry_text(L"InstallLocation");
      ASSERT_FALSE(m_folder.empty()) << "1.0.0 left no uninstall entry";
      ASSERT_EQ(registry_text(L"DisplayVersion"), L"1.0.0");
    }
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"VELMORA_RECORDER_OUT", nullptr);
    remove_installed(GetParam());
  }

  // What the started program wrote, once it has.
  nlohmann::json wait_for_record() const {
    const std::string text = test_env::read_once_written(m_record, std::chrono::seconds(60));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

  logging::testing::TempDir m_dir;
  fs::path m_record;
  fs::path m_folder;
};

TEST_P(RealInstallerTest, DownloadedSignedUpdateReplacesTheProgramAndStartsItWithItsArguments) {
  const PackageCase& package = GetParam();
  const fs::path signed_update = kInstallers / package.update;
  const std::string bytes = read_file(signed_update / "update.zip");
  testing::LoopbackServer server([&bytes](const httplib::Request&, httplib::Response& response) {
    response.set_content(bytes, "application/zip");
  });

  PendingUpdate update;
  update.current_version = "1.0.0";
  update.version = "1.0.1";
  update.product_name = "Velmora";
  update.download_url = Url::parse(server.url("http", "/Velmora_1.0.1_x64.zip")).value();
  update.signature = testing::base64(read_file(signed_update / "update.zip.minisig"));
  update.settings.pubkey = testing::base64(read_file(signed_update / "key.pub"));
  update.settings.dangerous_insecure_transport_protocol = true;
  update.settings.require_signed_version = true;
  update.restart_after_install = true;
  update.argv = {utf8(m_folder / "velmora.exe")};
  update.argv.insert(update.argv.end(), package.arguments.begin(), package.arguments.end());

  auto downloaded = download_package(update, [](const DownloadEvent&) {});
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;

  std::vector<std::string> calls;
  const InstallHooks hooks{[&] { calls.push_back("cleanup"); }, [&] { calls.push_back("show"); },
                           [&](int code) { calls.push_back("exit " + std::to_string(code)); }};
  auto installed = install_update(*downloaded, update, hooks);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup", "exit 0"}));

  const nlohmann::json record = wait_for_record();
  ASSERT_TRUE(record.is_object()) << "the installer did not start the program";
  EXPECT_EQ(record["version"], "1.0.1");
  EXPECT_EQ(record["installer_kind"], package.kind);
  EXPECT_EQ(record["program"], utf8(m_folder / "velmora.exe"));
  EXPECT_EQ(record["arguments"], nlohmann::json(package.arguments));

  if (!is_msi(package)) {
    EXPECT_EQ(registry_text(L"DisplayVersion"), L"1.0.1");
  }
  EXPECT_EQ(read_file(m_folder / "velmora.exe"), read_file(kInstallers / package.staged));
}

INSTANTIATE_TEST_SUITE_P(Packages, RealInstallerTest, ::testing::ValuesIn(kPackages),
                         [](const auto& test) { return std::string(test.param.kind); });

}  // namespace
}  // namespace velmora::update
