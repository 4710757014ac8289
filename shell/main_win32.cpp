// The Windows entry: the arguments arrive as UTF-16 (wmain, linked with
// -municode), so letters beyond the ANSI code page survive; the program
// handles them as UTF-8 like everywhere else.

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "shell/startup.h"

namespace {

// SetProcessDpiAwarenessContext came with Windows 10 1703; a static import of
// it keeps the program from loading at all on 1607. The manifest's
// PerMonitorV2 (with "true/pm" before it for older systems) sets the awareness
// before any code runs; a call made anyway goes through the slot below, which
// finds the function at run time and reports ERROR_PROC_NOT_FOUND without it.
BOOL WINAPI set_dpi_awareness_context(DPI_AWARENESS_CONTEXT context) {
  using Function = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  FARPROC found =
      user32 != nullptr ? GetProcAddress(user32, "SetProcessDpiAwarenessContext") : nullptr;
  if (found == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(found))(context);
}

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

// Callers declare the function as imported from user32, so their calls go
// through the pointer named __imp_SetProcessDpiAwarenessContext. Defined here,
// in the program's own object, it is taken before the import library is
// searched, and the executable's import table never names the function
// (tests/packaging-windows checks that with objdump).
extern "C" {
extern BOOL(WINAPI* const velmora_dpi_awareness_slot)(DPI_AWARENESS_CONTEXT) __asm__(
    "__imp_SetProcessDpiAwarenessContext");
BOOL(WINAPI* const velmora_dpi_awareness_slot)(DPI_AWARENESS_CONTEXT) = set_dpi_awareness_context;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  velmora::shell::run(std::span<char*>(pointers));
}
