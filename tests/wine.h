#pragma once

// Whether a Windows test program runs under Wine rather than on Windows:
// tests that meet one of Wine's known differences (error codes, deleted
// files, the browser launcher) ask this and say why where they do.

#ifdef _WIN32
// Winsock 2 before windows.h, which would otherwise bring in the first
// Winsock and clash with a later include of the second.
#include <windows.h>
#include <winsock2.h>
#endif

namespace velmora::test_env {

[[nodiscard]] inline bool runs_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace velmora::test_env
