// The Windows entry: the arguments arrive as UTF-16 (wmain, linked with
// -municode), so letters beyond the ANSI code page survive; the program
// handles them as UTF-8 like everywhere else.

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "shell/startup.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1)
    return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  velmora::shell::run(std::span<char*>(pointers));
}
