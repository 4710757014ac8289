#include "platform/known_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace velmora::platform {

Result<std::filesystem::path> local_app_data_dir() {
  // XDG says a relative value is invalid and must be ignored.
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr)
      home = entry->pw_dir;
  }
  if (home == nullptr || home[0] == '\0') {
    return fail("the local application-data folder cannot be determined: no home folder");
  }
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace velmora::platform
