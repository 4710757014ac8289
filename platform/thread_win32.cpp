/*
 * Runs a function on a Win32 thread with a chosen stack size and waits for it to end. The thread
 * borrows the caller's `fn` by pointer, which the unlimited wait keeps alive.
 */
#include <windows.h>

#include "platform/thread.h"

namespace velmora::platform {
namespace {

DWORD WINAPI trampoline(LPVOID arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_size, std::function<void()> fn) {
  // STACK_SIZE_PARAM_IS_A_RESERVATION: reserve the full size instead of
  // committing it up front.
  HANDLE thread = CreateThread(nullptr, stack_size, trampoline, &fn,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr)
    return fail(Error::from_os(static_cast<int>(GetLastError())));
  const DWORD waited = WaitForSingleObject(thread, INFINITE);
  // Saved before CloseHandle, which may replace the last error; closing releases the handle
  // whether or not the wait succeeded.
  const DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
  CloseHandle(thread);
  if (waited == WAIT_FAILED)
    return fail(Error::from_os(static_cast<int>(wait_error)));
  return {};
}

}  // namespace velmora::platform
