/*
 * Identifies a file by the device and inode numbers stat reports, so hard links to one file
 * compare equal.
 */
#include <errno.h>
#include <sys/stat.h>

#include "platform/file_identity.h"
#include "platform/whole_file.h"

namespace velmora::platform {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  // stat would stop at an embedded NUL and look at a shorter path.
  if (has_nul_character(path))
    return fail(Error::from_call("stat", EINVAL));
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return fail(Error::from_call("stat", errno));
  return FileIdentity{.volume = static_cast<std::uint64_t>(info.st_dev),
                      .file = static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace velmora::platform
