// Stands in for an update installer (setup.exe, or msiexec) in the install
// tests: writes how it was started to the file VELMORA_INSTALLER_RECORD names,
// first under another name and then renamed, so the test never reads half a
// record. Four lines: its own full path; on Windows the command line as the
// system handed it over (empty elsewhere); each argument in brackets, as the
// C runtime's rules split the command line; on Windows the show command its
// window was given (empty elsewhere).

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
  const std::u8string bytes = std::filesystem::path(text).u8string();
  return std::string(bytes.begin(), bytes.end());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("VELMORA_INSTALLER_RECORD");
  if (record == nullptr)
    return 2;
  std::string own_path, command_line, arguments, show;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  own_path = utf8(module.c_str());
  command_line = utf8(GetCommandLineW());
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; split != nullptr && i < count; ++i) arguments += "[" + utf8(split[i]) + "]";
  LocalFree(split);
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  if ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0)
    show = std::to_string(startup.wShowWindow);
#else
  std::error_code unreadable;
  own_path = std::filesystem::read_symlink("/proc/self/exe", unreadable).string();
  for (int i = 1; i < argc; ++i) arguments += std::string("[") + argv[i] + "]";
#endif
  const std::filesystem::path target(record);
  const std::filesystem::path partial = target.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << own_path << '\n' << command_line << '\n' << arguments << '\n' << show << '\n';
    if (!out)
      return 3;
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  return error ? 4 : 0;
}
