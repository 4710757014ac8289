// Stands in for velmora.exe in the installers the tests build: the real
// program cannot get past its start under Wine, which has no Edge WebView2
// runtime (it shows a message box and ends with 101), so what an installer
// started, and with which arguments, is seen through this program instead.
//
// Started, it writes one JSON object to the file VELMORA_RECORDER_OUT names
// (first under another name, then renamed, so a reader never sees half of
// it): its version (VELMORA_RECORDER_VERSION, fixed when built), its own
// full path, the installer kind its marker reads (the marker the packaging
// step rewrites), and its arguments as CommandLineToArgvW splits
// GetCommandLineW, without the program path. With VELMORA_RECORDER_HOLD set
// to a number of seconds it then keeps running that long, holding its
// executable as a running Velmora does (the installer's running-program
// cases), unless asked to close first (WM_CLOSE, or the end of the session
// as the Restart Manager asks).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "update/build_facts.h"

namespace {

std::string utf8(const std::wstring& text) {
  const std::u8string bytes = std::filesystem::path(text).u8string();
  return std::string(bytes.begin(), bytes.end());
}

LRESULT CALLBACK hold_window(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_QUERYENDSESSION)
    return TRUE;
  if (message == WM_ENDSESSION || message == WM_CLOSE || message == WM_TIMER) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// A hidden top-level window, so that a request to close reaches it.
void hold_for(UINT milliseconds) {
  WNDCLASSW type{};
  type.lpfnWndProc = hold_window;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VelmoraRecorder";
  RegisterClassW(&type);
  HWND window = CreateWindowW(type.lpszClassName, L"Velmora", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                              nullptr, nullptr, type.hInstance, nullptr);
  SetTimer(window, 1, milliseconds, nullptr);
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const wchar_t* record = _wgetenv(L"VELMORA_RECORDER_OUT");
  if (record == nullptr)
    return 2;

  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  nlohmann::json arguments = nlohmann::json::array();
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; split != nullptr && i < count; ++i) arguments.push_back(utf8(split[i]));
  LocalFree(split);

  const nlohmann::json out = {
      {"version", VELMORA_RECORDER_VERSION},
      {"program", utf8(module)},
      {"installer_kind", velmora::update::compiled_installer_kind()},
      {"arguments", arguments},
  };
  const std::filesystem::path target(record);
  const std::filesystem::path partial = target.wstring() + L".partial";
  {
    std::ofstream file(partial, std::ios::binary);
    file << out.dump();
    if (!file)
      return 3;
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error)
    return 4;
  if (const wchar_t* hold = _wgetenv(L"VELMORA_RECORDER_HOLD"); hold != nullptr)
    hold_for(static_cast<UINT>(_wtoi(hold)) * 1000u);
  return 0;
}
