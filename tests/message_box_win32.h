#pragma once

// The message boxes a Windows program under test shows: found by their title
// and owning process, read and dismissed as a user would. Windows tests only.

#include <windows.h>

#include <string>

namespace velmora::test_env {

// A dialog titled `title` that belongs to `process`, or null.
[[nodiscard]] HWND find_message_box(DWORD process, const wchar_t* title);

// The texts of the box's controls (its message among them), one a line.
[[nodiscard]] std::wstring message_box_text(HWND box);

// Presses the box's OK button.
void dismiss_message_box(HWND box);

}  // namespace velmora::test_env
