#pragma once

// Installing a verified update package: decide what kind of installer the
// bytes are, write it to a fresh temporary folder, let the window shell clean
// up, start the installer and end the process.
//
// Runs on a worker thread. Whatever touches the window shell goes through
// InstallHooks, whose wiring posts to the UI thread and waits there.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "update/cancel_token.h"
#include "update/pending_update.h"

namespace velmora::update {

enum class PackageKind { Zip, Nsis, Msi };

// The kind from the first bytes: ZIP ("PK" 03 04 / 05 06 / 07 08, or the
// spanned-archive mark "PK00PK" 03 04), NSIS ("MZ"), MSI (the compound-file
// signature). Anything else, fewer than 2 bytes among it, fails with
// "invalid updater binary format".
[[nodiscard]] Result<PackageKind> detect_package_kind(std::string_view bytes);

// Creates "{product}-{version}-updater-{6 random letters and digits}" in
// `parent`, owner-only, never reusing an existing folder: the random part
// comes from libsodium, and a name that is taken is drawn again.
[[nodiscard]] Result<std::filesystem::path> create_update_folder(
    const std::filesystem::path& parent, std::string_view product, std::string_view version);

// Extracts every entry of the ZIP archive `bytes` into `folder`. Entries whose
// names would land outside it (absolute paths, "..", drive letters,
// backslashes) refuse the whole archive before anything is written. A damaged
// archive fails with the ZIP reader's message.
[[nodiscard]] Result<void> extract_archive(std::string_view bytes,
                                           const std::filesystem::path& folder);

struct FoundInstaller {
  std::filesystem::path path;
  PackageKind kind;  // Nsis or Msi
};

// The first top-level entry of `folder`, in the order the file system lists
// them, whose extension is exactly "exe" or "msi" (lower case). None fails
// with "binary for the current target not found in the archive".
[[nodiscard]] Result<FoundInstaller> find_installer(const std::filesystem::path& folder);

// What the window shell does for the installation. Each hook is called from
// the installing worker thread and returns once the shell has done it.
struct InstallHooks {
  // Releases every handle pages and the application hold; hides the windows.
  std::function<void()> cleanup_before_exit;
  // After a failed start: the windows come back, the handles stay released.
  std::function<void()> show_windows_again;
  // Ends the process at once with the code; no exit request, so a backend
  // this run launched keeps running. Normally never returns.
  std::function<void(int)> exit_process;
  // Once cancelled (the run is ending), nothing is written and no installer
  // starts: the run's own exit code stands.
  std::shared_ptr<CancelToken> cancel = {};
};

// Installs `package` (verified bytes) for `update`: writes the installer into
// a new folder in the temporary directory, runs the clean-up, starts the
// installer (NSIS: "/P /UPDATE /R /ARGS ..." in the default mode; MSI through
// msiexec) and calls exit_process(0). Returns only on failure (or when
// exit_process returns, as in tests), with the text for the page, which is
// kCancelledText when the run is ending. The folder is kept; after a failed
// or refused start the installer file in it is deleted.
[[nodiscard]] Result<void> install_update(std::string_view package, const PendingUpdate& update,
                                          const InstallHooks& hooks);

// As install_update, with the folder made under `temp_root` instead of the
// temporary directory.
[[nodiscard]] Result<void> install_update_in(const std::filesystem::path& temp_root,
                                             std::string_view package, const PendingUpdate& update,
                                             const InstallHooks& hooks);

}  // namespace velmora::update
