#pragma once

// Files an update installer is written to: the user's temporary directory, a
// folder only this user can enter, and a file written whole. Any thread.

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// The user's temporary directory: TMPDIR (else /tmp) on POSIX, GetTempPathW
// on Windows.
[[nodiscard]] Result<std::filesystem::path> temp_directory();

// Creates `folder`, which must not exist yet; its parent must. True when it
// was created, false when something of that name is already there (so the
// caller can pick another name), an error otherwise. On POSIX the folder is
// owner-only (0700); on Windows it inherits the temporary directory's access
// rules, which are the user's own.
[[nodiscard]] Result<bool> create_private_directory(const std::filesystem::path& folder);

// Creates `file`, which must not exist yet, and writes `bytes` into it; on
// POSIX it is readable and writable by its owner only. A partly written file
// is deleted again before the error is returned.
//
// Failures carry the system's text, "{description} (os error {code})".
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& file,
                                          std::string_view bytes);

// POSIX: lets the owner, and nobody else, run `file` (mode 0700). Windows
// decides by the extension; nothing to do there.
[[nodiscard]] Result<void> make_owner_executable(const std::filesystem::path& file);

}  // namespace velmora::platform
