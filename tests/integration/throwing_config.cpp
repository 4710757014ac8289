// The program's own start-up linked with a configuration builder that
// throws, in place of shell/config.cpp's: what the user gets when building
// the record fails in a way no Result reports (a failed allocation, say).
// VELMORA_TEST_CONFIG_THROWS picks the exception.

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

#include "shell/config.h"

namespace velmora::shell {

Result<host::AppConfig> build_config() {
  const char* kind = std::getenv("VELMORA_TEST_CONFIG_THROWS");
  const std::string_view chosen = kind != nullptr ? kind : "";
  if (chosen == "bad_alloc")
    throw std::bad_alloc();
  if (chosen == "runtime_error")
    throw std::runtime_error("the icon table is corrupt");
  throw 42;  // not derived from std::exception
}

}  // namespace velmora::shell
