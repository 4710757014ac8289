/*
 * Runs a function on a pthread with a chosen stack size and joins it. The thread borrows the
 * caller's `fn` by pointer, which stays valid because the caller waits.
 */
#include <pthread.h>

#include "platform/thread.h"

namespace velmora::platform {
namespace {

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread(std::size_t stack_size, std::function<void()> fn) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0)
    return fail(Error::from_os(rc));
  // The pthread calls return their error code; rc carries it past the attribute cleanup.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, trampoline, &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(Error::from_os(rc));
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    return fail(Error::from_os(joined));
  }
  return {};
}

}  // namespace velmora::platform
