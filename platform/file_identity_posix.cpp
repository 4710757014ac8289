#include <errno.h>
#include <sys/stat.h>

#include "platform/file_identity.h"

namespace velmora::platform {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return fail(Error::from_call("stat", errno));
  return FileIdentity{.volume = static_cast<std::uint64_t>(info.st_dev),
                      .file = static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace velmora::platform
