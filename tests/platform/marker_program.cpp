// A Windows program that only leaves a trace: "<its own path>.ran". Tests put
// it on PATH under a name that only a broken command line would run.
#include <windows.h>

#include <string>

int main() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path += L".ran";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  CloseHandle(file);
  return 0;
}
