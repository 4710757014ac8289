/*
 * Finds a dialog by class and title, narrows it to one process, collects its controls' texts and
 * answers it with a posted command.
 */
#include "tests/message_box_win32.h"

namespace velmora::test_env {
namespace {

std::wstring window_text(HWND window) {
  // One extra character for the terminating null; GetWindowTextW's result leaves it out and trims
  // the string.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

BOOL CALLBACK collect_text(HWND child, LPARAM out) {
  *reinterpret_cast<std::wstring*>(out) += window_text(child) + L"\n";
  return TRUE;
}

}  // namespace

HWND find_message_box(DWORD process, const wchar_t* title) {
  // Another process may show the same title, so the search resumes after each box that does not
  // match.
  for (HWND box = FindWindowW(L"#32770", title); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", title)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(box, &owner);
    if (owner == process)
      return box;
  }
  return nullptr;
}

std::wstring message_box_text(HWND box) {
  std::wstring text;
  EnumChildWindows(box, collect_text, reinterpret_cast<LPARAM>(&text));
  return text;
}

void dismiss_message_box(HWND box) {
  // Posted, so the call returns without waiting for the box to close.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
}

}  // namespace velmora::test_env
