#pragma once

// Whether a Windows test program runs under Wine rather than on Windows:
// tests that meet one of Wine's known differences (error codes, deleted
// files, the browser launcher) ask this and say why where they do. Always
// false on other systems. Declared without any Windows header, so it can be
// included before or after windows.h and winsock2.h in any order.

namespace velmora::test_env {

[[nodiscard]] bool runs_under_wine();

}  // namespace velmora::test_env
