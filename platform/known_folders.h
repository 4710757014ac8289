#pragma once

#include <filesystem>

#include "platform/error.h"

namespace velmora::platform {

// The per-user local application-data folder: FOLDERID_LocalAppData on
// Windows; $XDG_DATA_HOME, else ~/.local/share, on POSIX. It need not exist yet.
[[nodiscard]] Result<std::filesystem::path> local_app_data_dir();

// Per-user folders by kind. None of them need exist yet.
//
//   kind       POSIX (XDG; relative variable values are ignored)   Windows
//   Home       $HOME, else the password entry                       FOLDERID_Profile
//   Temp       $TMPDIR, else /tmp                                   GetTempPathW
//   Config     $XDG_CONFIG_HOME, else ~/.config                     FOLDERID_RoamingAppData
//   Cache      $XDG_CACHE_HOME, else ~/.cache                       FOLDERID_LocalAppData
//   Data       $XDG_DATA_HOME, else ~/.local/share                  FOLDERID_RoamingAppData
//   LocalData  as local_app_data_dir()                              FOLDERID_LocalAppData
//   Documents  XDG_DOCUMENTS_DIR of user-dirs.dirs                  FOLDERID_Documents
//   Downloads  XDG_DOWNLOAD_DIR of user-dirs.dirs                   FOLDERID_Downloads
//
// On POSIX, user-dirs.dirs is read from the config folder; a kind it does not
// name is an error.
enum class KnownFolder { Home, Temp, Config, Cache, Data, LocalData, Documents, Downloads };

[[nodiscard]] Result<std::filesystem::path> known_folder(KnownFolder kind);

}  // namespace velmora::platform
