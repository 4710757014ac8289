// The window shell's App is not built for Windows yet (the Edge shell does
// not exist), so the Windows tree links the "process" commands against these
// stand-ins. The tests only reach code that answers before the application is
// touched; getting here is a failure of the test.

#include <cstdio>
#include <cstdlib>

#include "host/app.h"

namespace velmora::host {

namespace {

[[noreturn]] void not_in_this_build(const char* what) {
  std::fprintf(stderr, "App::%s reached: the window shell is not part of this build\n", what);
  std::abort();
}

}  // namespace

Result<void> App::request_exit(int) {
  not_in_this_build("request_exit");
}

Result<void> App::request_restart() {
  not_in_this_build("request_restart");
}

void App::cleanup_before_exit() {
  not_in_this_build("cleanup_before_exit");
}

}  // namespace velmora::host
