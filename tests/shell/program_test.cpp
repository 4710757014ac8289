// velmora.exe itself, started under Wine from a folder laid out as an
// installation (the demo backend in standalone/ with the Windows node.exe).
// Wine has no Edge WebView2 runtime, so every run here takes the road of a
// machine without one: the backend is launched, the engine cannot start, the
// user is told in a message box (which this test reads and dismisses as a
// user would), the log and standard error say why, the backend this run
// launched is stopped and the program ends with 101. Nothing here stands for
// the engine working.

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "tests/files.h"
#include "tests/message_box_win32.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using velmora::test_env::beside_test;
using velmora::test_env::read_file;

bool backend_answers() {
  const auto address = velmora::platform::parse_ipv4_socket_address("127.0.0.1:3780");
  return address && velmora::platform::tcp_connect_probe(*address).has_value();
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The log of the program's identifier under FOLDERID_LocalAppData.
fs::path program_log() {
  const auto root = velmora::platform::local_app_data_dir();
  return root.has_value() ? *root / "com.velmora.workstation" / "logs" / "Velmora.log" : fs::path();
}

struct ProgramRun {
  std::optional<DWORD> exit_code;
  bool backend_answered_while_box_shown = false;
  std::wstring box_text;
  std::string standard_error;
};

// Starts the program with standard error into a file, waits for its box,
// dismisses it and waits for the end.
ProgramRun run_program(const fs::path& program) {
  ProgramRun run;
  // Both streams into files: the log's lines go to standard output, the
  // start-up failure to standard error.
  const fs::path output_file = program.parent_path() / "stdout.txt";
  const fs::path error_file = program.parent_path() / "stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto open_for_child = [&inherit](const fs::path& file) {
    return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE output_handle = open_for_child(output_file);
  HANDLE error_handle = open_for_child(error_file);
  EXPECT_NE(output_handle, INVALID_HANDLE_VALUE);
  EXPECT_NE(error_handle, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output_handle;
  startup.hStdError = error_handle;
  PROCESS_INFORMATION process{};
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  const fs::path folder = program.parent_path();
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, folder.c_str(), &startup, &process);
  CloseHandle(output_handle);
  CloseHandle(error_handle);
  EXPECT_TRUE(started) << "CreateProcessW: " << GetLastError();
  if (!started)
    return run;

  HWND box = nullptr;
  wait_for(
      [&] {
        box = velmora::test_env::find_message_box(process.dwProcessId, L"Velmora");
        return box != nullptr || WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
      },
      60s);
  if (box != nullptr) {
    // The backend was launched before the engine was asked for, and the
    // box waits for the user: it has time to come up.
    run.backend_answered_while_box_shown = wait_for(backend_answers, 30s);
    run.box_text = velmora::test_env::message_box_text(box);
    velmora::test_env::dismiss_message_box(box);
  }
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the program did not end after its message box";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.exit_code = code;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.standard_error = read_file(error_file);
  return run;
}

struct Layout {
  const char* name;
  const char* folder;  // beside this test, made by the build
  bool has_loader;
};

class ProgramWithoutEngine : public ::testing::TestWithParam<Layout> {};

TEST_P(ProgramWithoutEngine, LaunchesTheBackendTellsTheUserStopsTheBackendAndEndsWith101) {
  const Layout& layout = GetParam();
  const fs::path program = beside_test(fs::path(layout.folder) / "velmora.exe");
  ASSERT_TRUE(fs::exists(program)) << program;
  ASSERT_TRUE(fs::exists(program.parent_path() / "standalone" / "server.js"));
  ASSERT_TRUE(fs::exists(program.parent_path() / "standalone" / "node.exe"));
  ASSERT_EQ(fs::exists(program.parent_path() / "WebView2Loader.dll"), layout.has_loader);
  ASSERT_FALSE(backend_answers()) << "something already listens on port 3780";
  const fs::path log = program_log();
  ASSERT_FALSE(log.empty());
  std::error_code ignored;
  fs::remove(log, ignored);

  const ProgramRun run = run_program(program);

  ASSERT_FALSE(run.box_text.empty()) << "no message box titled Velmora appeared";
  EXPECT_NE(run.box_text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos);
  EXPECT_NE(run.box_text.find(L"download"), std::wstring::npos);
  EXPECT_NE(run.box_text.find(L"IT department"), std::wstring::npos);
  EXPECT_TRUE(run.backend_answered_while_box_shown);
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(*run.exit_code, 101u);
  // The backend shares the program's standard error; the program's own
  // word there is this one line.
  const std::string failure =
      "Failed to setup app: CreateCoreWebView2EnvironmentWithOptions failed (0x";
  const std::size_t at = run.standard_error.find(failure);
  EXPECT_TRUE(at != std::string::npos && (at == 0 || run.standard_error[at - 1] == '\n'))
      << run.standard_error;

  const std::string text = read_file(log);
  EXPECT_NE(text.find("[INFO] Backend server spawned successfully with PID"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] CreateCoreWebView2EnvironmentWithOptions failed (0x"),
            std::string::npos)
      << text;
  if (!layout.has_loader) {
    EXPECT_NE(text.find("WebView2Loader.dll could not be loaded"), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Stopping background backend server"), std::string::npos) << text;
  EXPECT_TRUE(wait_for([] { return !backend_answers(); }, 15s))
      << "the backend this run launched still answers";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProgramWithoutEngine,
                         ::testing::Values(Layout{"WithTheSdksLoader", "program", true},
                                           Layout{"WithoutTheLoader", "program-no-loader", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
